// ui-gallery: renders the hub's common dialogs in Chinese, English and Japanese at scale factors 1.0,
// the demo's (1920 x 1080 screen) and 1.5 into PNG files, for reviewing the look.
//   ui-gallery <output folder> [factor ...]
// Writes <folder>/<language>-<factor>/<dialog>.png; further arguments replace the default factors.
// Texts a dialog cuts off (one-line texts wider than their widget, word-wrapped labels taller than
// theirs) are listed as CLIPPED under the picture's line, and make the exit status 1.

#include "Gallery.h"
#include "appglobals.h"
#include "startup.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTextStream>
#include <QTimer>
#include <QWidget>
#include <memory>

namespace {

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Saves the widget's picture and lists its clipped texts; false when it could not be saved or cuts a text.
bool shoot(QWidget *widget, const QString &path)
{
    widget->show();
    settle(250); // image buttons take their own style after 200 ms
    const bool saved = widget->grab().save(path);
    QTextStream(stdout) << (saved ? "wrote " : "FAILED ") << path << '\n';
    const QStringList clipped = Gallery::clippedTexts(widget);
    for (const QString &text : clipped)
        QTextStream(stdout) << "  CLIPPED " << text << '\n';
    widget->hide();
    return saved && clipped.isEmpty();
}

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

    QList<float> factors = Gallery::defaultFactors();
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

    bool ok = true;
    for (const Gallery::Language &language : Gallery::languages()) {
        for (const float factor : factors) {
            Gallery::apply(app, sheet, language, factor);
            const QString folder =
                QStringLiteral("%1/%2-%3").arg(root, QLatin1String(language.code), Gallery::factorName(factor));
            QDir().mkpath(folder);
            for (const Gallery::Dialog &dialog : Gallery::dialogs()) {
                std::unique_ptr<QWidget> widget(dialog.build());
                ok = shoot(widget.get(), folder + QLatin1Char('/') + dialog.name + QStringLiteral(".png")) && ok;
            }
        }
    }
    return ok ? 0 : 1;
}
