#pragma once
// The hand-over's dialog and message boxes as widgets, centred on the main window.

#include "HandOverUi.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

class WidgetHandOverUi : public QObject, public HandOverUi
{
    Q_OBJECT
public:
    // mainWindow is the parent and the widget the update dialog is centred on.
    explicit WidgetHandOverUi(QWidget *mainWindow);

    bool runSoftwareUpdateDialog(const QString &updateText, bool testRelease) override;
    void showInformation(const QString &title, const QString &text) override;

private:
    QPointer<QWidget> mainWindow;
};
