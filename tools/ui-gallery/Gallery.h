#pragma once
// The dialogs ui-gallery renders, the languages and scale factors it renders them in, and the check
// for texts a dialog cuts off; shared by the tool and the test that keeps every text whole.

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class QApplication;
class QWidget;

namespace Gallery {

struct Language
{
    int id;           // LanguageId
    const char *code; // folder name: zh, en, ja
};

struct Dialog
{
    QString name;
    std::function<QWidget *()> build;
};

QList<Language> languages();
QList<Dialog> dialogs();

// The factor the hub chooses on the demo's screen (a 1920 x 1080 Xvfb display).
float demoScaleFactor();
// 1.0, the demo's factor and 1.5.
QList<float> defaultFactors();
// A factor as a folder name: 1.0, 1.04, 1.25, 1.5.
QString factorName(float factor);

// Switches the process to a language and a scale factor: LanguageId, the catalogue, ScaleFactor and the
// application style sheet rescaled from `sheet`.
void apply(QApplication &app, const QString &sheet, const Language &language, float factor);

// Every visible text of `root` that does not fit its widget: one-line texts wider than the widget,
// word-wrapped labels needing more height than they have at their width. One line each, naming the widget.
QStringList clippedTexts(const QWidget *root);

} // namespace Gallery
