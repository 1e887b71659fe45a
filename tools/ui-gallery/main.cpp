// ui-gallery: renders the hub's common dialogs in Chinese, English and Japanese at scale factors 1.0
// and 1.5 into PNG files, for reviewing the look.   ui-gallery <output folder> [factor ...]
// Writes <folder>/<language>-<factor>/<dialog>.png; further arguments replace the two factors.
// One-line texts wider than their widget are listed as CLIPPED under the picture's line.

#include "AboutDlg.h"
#include "DevModelDialog.h"
#include "QMsgBox.h"
#include "SetLanguage.h"
#include "UpgradeDialog.h"
#include "appglobals.h"
#include "startup.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QTextStream>
#include <QTimer>
#include <functional>
#include <memory>

namespace {

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Names every visible one-line text widget whose text is wider than the widget (clipped on screen).
QStringList clippedTexts(const QWidget *root)
{
    QStringList clipped;
    for (const QWidget *widget : root->findChildren<QWidget *>()) {
        if (!widget->isVisible())
            continue;
        int needed = 0;
        if (const auto *button = qobject_cast<const QPushButton *>(widget)) {
            if (!button->text().isEmpty())
                needed = button->sizeHint().width();
        } else if (const auto *label = qobject_cast<const QLabel *>(widget)) {
            if (!label->wordWrap() && !label->text().isEmpty() && label->textFormat() != Qt::RichText)
                needed = label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->margin();
        }
        if (needed > widget->width())
            clipped << QStringLiteral("%1 (%2 < %3)").arg(widget->objectName()).arg(widget->width()).arg(needed);
    }
    return clipped;
}

bool shoot(QWidget *widget, const QString &path)
{
    widget->show();
    settle(250); // image buttons take their own style after 200 ms
    const bool saved = widget->grab().save(path);
    QTextStream(stdout) << (saved ? "wrote " : "FAILED ") << path << '\n';
    for (const QString &clipped : clippedTexts(widget))
        QTextStream(stdout) << "  CLIPPED " << clipped << '\n';
    widget->hide();
    return saved;
}

const QString FirmwareNotes = QStringLiteral(
    "<p><b>V2.3.1</b></p><ul><li>Faster start-up of the DSP core</li><li>New 31-band graphic EQ presets</li>"
    "<li>Fixes a rare noise when switching inputs</li></ul>");
const QString SoftwareNotes = QStringLiteral(
    "1. Model tiles load faster\n2. Japanese texts reviewed\n3. Download progress shown in the status area");

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        QTextStream(stderr) << "usage: ui-gallery <output folder> [factor ...]\n";
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString sheet = Startup::readStyleSheet(QStringLiteral(":/Images/MainStyle.qss"));
    LatestHubVersion = QStringLiteral("V9.1.0");

    struct Language { int id; const char *name; };
    const Language languages[] = {{2, "zh"}, {1, "en"}, {3, "ja"}};
    QList<float> factors{1.0f, 1.5f};
    if (argc > 2) {
        factors.clear();
        for (int i = 2; i < argc; ++i) {
            bool valid = false;
            const float factor = QString::fromLocal8Bit(argv[i]).toFloat(&valid);
            if (!valid || factor <= 0.0f) {
                QTextStream(stderr) << "not a scale factor: " << argv[i] << '\n';
                return 2;
            }
            factors << factor;
        }
    }

    using Build = std::function<QWidget *()>;
    const QList<QPair<QString, Build>> dialogs = {
        {QStringLiteral("msgbox-prompt"), [] {
             return new QMsgBox(nullptr, QCoreApplication::translate("MainWindow", "监测到分辨率改变，是否重启软件以适应当前分辨率？"), 600, 400, 2, 1, 0);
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
             const QString latest = LatestHubVersion;
             LatestHubVersion.clear();
             auto *dialog = new AboutDlg;
             LatestHubVersion = latest;
             return dialog;
         }},
        {QStringLiteral("developer"), [] {
             auto *dialog = new DevModelDialog;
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

    bool ok = true;
    for (const Language &language : languages) {
        LanguageId = language.id;
        SetLanguage::instance()->setLanguage(language.id);
        for (const float factor : factors) {
            ScaleFactor = factor;
            app.setStyleSheet(Startup::rescaleStyleSheet(sheet, factor));
            QString factorText = QString::number(double(factor), 'f', 2); // 1.0, 1.25, 1.5
            if (factorText.endsWith(QLatin1Char('0')))
                factorText.chop(1);
            const QString folder = QStringLiteral("%1/%2-%3").arg(root, QLatin1String(language.name), factorText);
            QDir().mkpath(folder);
            for (const auto &dialog : dialogs) {
                std::unique_ptr<QWidget> widget(dialog.second());
                ok = shoot(widget.get(), folder + QLatin1Char('/') + dialog.first + QStringLiteral(".png")) && ok;
            }
        }
    }
    return ok ? 0 : 1;
}
