/*
 * Builds the product's dialogs with fixed sample texts and versions, for a chosen language and
 * scale factor, and finds texts that do not fit their widgets. The path is apply(), then a factory
 * from dialogs(), then clippedTexts() on the dialog once it is shown. apply() comes first because
 * it sets the globals LanguageId and ScaleFactor, and a factory may read such globals while it
 * builds. No pointer to a dialog is kept here, so whoever calls the factory has to delete it.
 */
#include "Gallery.h"

#include "AboutDlg.h"
#include "DevModelDialog.h"
#include "FirmwareCloseQuestion.h"
#include "QMsgBox.h"
#include "SetLanguage.h"
#include "UpgradeDialog.h"
#include "appglobals.h"
#include "startup.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSize>

namespace Gallery {

namespace {

// HTML, so setup() gets true after it; the plain SoftwareNotes, with its line breaks, goes with
// false.
const QString FirmwareNotes = QStringLiteral(
    "<p><b>V2.3.1</b></p><ul><li>Faster start-up of the DSP core</li><li>New 31-band graphic EQ presets</li>"
    "<li>Fixes a rare noise when switching inputs</li></ul>");
const QString SoftwareNotes = QStringLiteral(
    "1. Model tiles load faster\n2. Japanese texts reviewed\n3. Download progress shown in the status area");

// Xvfb gives a 1920 x 1080 screen a physical size of 488 x 274 mm (100 dpi, rounded to millimetres); the
// toolkit's logical DPI there is the mean of the horizontal and vertical densities.
constexpr double MillimetresPerInch = 25.4;
// The horizontal density is about 99.93 and the vertical about 100.12, so the mean is about
// 100.03. The double constant keeps the divisions from being cut to whole numbers.
constexpr double DemoScreenDpi = (1920 * MillimetresPerInch / 488 + 1080 * MillimetresPerInch / 274) / 2;

} // namespace

// The id is not the list position: Chinese comes first but has id 2. apply() hands the id to
// SetLanguage.
QList<Language> languages()
{
    return {{2, "zh"}, {1, "en"}, {3, "ja"}};
}

// Each entry holds a function, so nothing is built until it is called, and the dialog then takes
// the language in force at that moment.
QList<Dialog> dialogs()
{
    return {
        {QStringLiteral("msgbox-prompt"), [] {
             // The Chinese text is the lookup key in the MainWindow context. If it differs from
             // the catalogue's source text by one character, the lookup fails and the Chinese
             // shows in every language.
             return new QMsgBox(nullptr, QCoreApplication::translate("MainWindow", "监测到分辨率改变，是否重启软件以适应当前分辨率？"), 600, 400, 2, 1, 0);
         }},
        {QStringLiteral("msgbox-firmware-close"), [] {
             return new QMsgBox(nullptr, firmwareCloseQuestion(LanguageId), 600, 400, 2, 1, 0);
         }},
        {QStringLiteral("msgbox-error"), [] {
             return new QMsgBox(nullptr, QStringLiteral("K4.2.9?"), 600, 400, 3, 0, 0);
         }},
        {QStringLiteral("msgbox-warning"), [] {
             return new QMsgBox(nullptr, QStringLiteral("ZORIX"), 600, 400, 1, 3, 0);
         }},
        {QStringLiteral("msgbox-firmware-done"), [] {
             return new QMsgBox(nullptr, QStringLiteral("DSP-X8 V2.3.1"), 600, 400, 5, 4, 0);
         }},
        {QStringLiteral("about-update"), [] { return new AboutDlg; }},
        {QStringLiteral("about-latest"), [] {
             // The version is empty only while the constructor runs. Restoring it keeps the
             // dialogs built later from seeing the empty value.
             const QString latest = LatestHubVersion;
             LatestHubVersion.clear();
             auto *dialog = new AboutDlg;
             LatestHubVersion = latest;
             return dialog;
         }},
        {QStringLiteral("developer"), [] {
             auto *dialog = new DevModelDialog;
             // The name must stay the line edit's object name, as findChild searches by it and the
             // result is used at once.
             dialog->findChild<QLineEdit *>(QStringLiteral("QEdit_Encry"))->setText(QStringLiteral("K4.2"));
             return dialog;
         }},
        {QStringLiteral("upgrade-firmware"), [] {
             auto *dialog = new UpgradeDialog;
             dialog->setup(Firmware, FirmwareNotes, true,
                           {QStringLiteral("DSP-X8 PRO"), QStringLiteral("DSP-X8 PRO"), QStringLiteral("V2.2.7"),
                            QStringLiteral("V2.3.1")});
             return dialog;
         }},
        {QStringLiteral("upgrade-hub"), [] {
             auto *dialog = new UpgradeDialog;
             dialog->setup(HubSoftware, SoftwareNotes, false);
             return dialog;
         }},
        {QStringLiteral("upgrade-application"), [] {
             auto *dialog = new UpgradeDialog;
             dialog->setup(ModelApplication, SoftwareNotes, false,
                           {QStringLiteral("AMP-4 MINI"), QStringLiteral("AMP-4 MINI"), QStringLiteral("V1.0.0"),
                            QStringLiteral("V1.1.0")});
             return dialog;
         }},
    };
}

float demoScaleFactor()
{
    return Startup::computeScaleFactor(DemoScreenDpi, QSize(1920, 1080));
}

QList<float> defaultFactors()
{
    return {1.0f, demoScaleFactor(), 1.5f};
}

// Two decimals with one trailing zero dropped: 1 gives "1.0", 1.5 gives "1.5" and 1.25 stays.
// Factors equal to two decimals share a name.
QString factorName(float factor)
{
    QString name = QString::number(double(factor), 'f', 2);
    if (name.endsWith(QLatin1Char('0')))
        name.chop(1);
    return name;
}

// sheet must be the unscaled text; it is not modified, so the next factor can start from it again.
void apply(QApplication &app, const QString &sheet, const Language &language, float factor)
{
    LanguageId = language.id;
    SetLanguage::instance()->setLanguage(language.id);
    ScaleFactor = factor;
    app.setStyleSheet(Startup::rescaleStyleSheet(sheet, factor));
}

// Call it on a shown window, since hidden widgets are skipped. It covers all descendants but not
// root itself.
QStringList clippedTexts(const QWidget *root)
{
    QStringList clipped;
    for (const QWidget *widget : root->findChildren<QWidget *>()) {
        if (!widget->isVisible())
            continue;
        const auto *button = qobject_cast<const QPushButton *>(widget);
        const auto *label = qobject_cast<const QLabel *>(widget);
        if (label && label->wordWrap() && !label->text().isEmpty()) {
            // A wrapped label grows downwards, so its height at the present width is compared and
            // its width is not.
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height())
                clipped << QStringLiteral("%1 (height %2 < %3)").arg(widget->objectName()).arg(label->height()).arg(needed);
            continue;
        }
        // Stays 0 for widgets without text to measure, which are then never reported. Labels set
        // to rich text are left out because their markup would be measured as visible characters.
        int needed = 0;
        if (button && !button->text().isEmpty())
            needed = button->sizeHint().width();
        else if (label && !label->text().isEmpty() && label->textFormat() != Qt::RichText)
            needed = label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->margin();
        // An exact fit passes; a widget 80 wide that needs 95 is listed as "name (80 < 95)".
        if (needed > widget->width())
            clipped << QStringLiteral("%1 (%2 < %3)").arg(widget->objectName()).arg(widget->width()).arg(needed);
    }
    return clipped;
}

} // namespace Gallery
