#pragma once
// The updater's start-up: the argument check, the language, the one-updater rule and the window.

#include <QLocale>
#include <QPair>
#include <QStringList>

// Title and text of the box shown when the updater was not started with its five arguments.
QPair<QString, QString> illegalOperationBox(QLocale::Language language);
// Title and text of the box shown when another updater is running, by language number.
QPair<QString, QString> alreadyRunningBox(int languageNumber);

// Runs the updater for a command line (item 0 its own path) in an existing application object and
// returns its exit code.
int runUpdater(const QStringList &arguments);
