// Every text of the main window fits its widget in Chinese, English and Japanese at the scale factors
// 1.0, the demo's and 1.5, in each status the status area shows, with a long model name in its texts.

#include "DeviceSysData.h"
#include "Gallery.h"
#include "WindowTestEnvironment.h"
#include "appglobals.h"
#include "mainwindow.h"
#include "modellist.h"
#include "startup.h"

#include <QApplication>
#include <QFontDatabase>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

namespace {

// As long as model names come: the status texts name the model.
const QString LongModelName = QStringLiteral("ZX-MINI6 PRO");

// The second model carries the long name the texts are measured with. The application list offers
// HubVersion, the version of the program itself, and not a newer one.
QJsonObject catalogue()
{
    const auto model = [](const QString &macName, const QString &mcuVersion) {
        return QJsonObject{
            {"macName", macName},
            {"name", macName + QStringLiteral(" compact DSP")},
            {"mcuVersion", mcuVersion},
            {"description",
             QJsonArray{QJsonObject{{"mark", "en"}, {"description", "Six-channel processor with 31-band EQ"}},
                        QJsonObject{{"mark", "ja"}, {"description", "31バンドEQ搭載の6チャンネルプロセッサー"}}}}};
    };
    return QJsonObject{{"macList", QJsonArray{model("M-ONE", "ONE10000"), model(LongModelName, "ZXM60000")}},
                       {"appList", QJsonArray{QJsonObject{{"version", HubVersion}, {"isDebug", false}}}}};
}

// Looks the text up in the window's own translation context. The source must match the window's
// text character for character: for an unknown text translate() returns the source itself, and the
// Chinese text would be measured in the other languages.
QString statusText(const char *source)
{
    return QCoreApplication::translate("MainWindow", source);
}

// One way the status area looks: a status code as showStatus shows it, or as it shows it in a state
// the test cannot reach without a device or a running application.
struct StatusView
{
    // Null for a plain status code; the test then reports the window's current status number
    // instead.
    const char *name;
    std::function<void(MainWindow &)> show;
};

// The code is captured by value, because the function is called long after this one has returned.
StatusView plain(int code)
{
    return {nullptr, [code](MainWindow &window) { window.showStatus(code); }};
}

// Builds 22 plain status codes and four composed views. A composed view first calls showStatus for
// a status that can be reached, then overwrites the texts the way the window would, so layout and
// visibility still come from the window's own code.
QList<StatusView> statusViews()
{
    QList<StatusView> views;
    for (const int code : {MainWindow::NoDevice, MainWindow::Detecting, MainWindow::ModelInfo, MainWindow::AppRunning,
                           MainWindow::LaunchFailed, MainWindow::ModelInfoAfterApp, MainWindow::DeviceNotSupported,
                           MainWindow::Launching, MainWindow::DownloadFailed, MainWindow::Downloading,
                           MainWindow::Extracting, MainWindow::NoApplication, MainWindow::FirmwareUpdateFailed,
                           MainWindow::FirmwareUpdating, MainWindow::ModelChosen, MainWindow::PackageDeleted,
                           MainWindow::AppUpdateFailed, MainWindow::PackageTampered, MainWindow::PackageTamperedAgain,
                           MainWindow::FirmwareFetchFailed, MainWindow::NetworkUnavailable,
                           MainWindow::MultipleDevices}) {
        views << plain(code);
    }
    // The widgets are found by object name at the time a view is shown, since the list is built
    // without a window. findChild returns null for an unknown name, so a renamed widget has to be
    // renamed here too.
    const auto title = [](MainWindow &window) { return window.findChild<QLabel *>(QStringLiteral("label_check_nodevice")); };
    const auto hint = [](MainWindow &window) { return window.findChild<QLabel *>(QStringLiteral("label_nodevice_ties")); };
    // 21 and 27 open their prompt from showStatus: the status area as it stands beside the prompt.
    const auto besidePrompt = [title, hint](MainWindow &window, const QString &text) {
        // NoApplication sets up the status area; the lines after it empty the title, set the hint
        // and hide the button, so showStatus has to come first or it would undo them.
        window.showStatus(MainWindow::NoApplication);
        title(window)->clear();
        hint(window)->setText(text);
        window.findChild<QPushButton *>(QStringLiteral("QBtn_RetryLink"))->hide();
    };
    // The helper is captured by copy: the view outlives this function and its local variables.
    views << StatusView{"21 beside the firmware prompt", [besidePrompt](MainWindow &window) {
                            besidePrompt(window, statusText("发现%1设备固件").arg(LongModelName));
                        }};
    views << StatusView{"27 beside the update prompt", [besidePrompt](MainWindow &window) {
                            besidePrompt(window, statusText("发现%1新软件版本").arg(LongModelName));
                        }};
    // The long model name stands in for the application's name, which makes the title as long as
    // it gets here.
    views << StatusView{"11 with the application's name", [title](MainWindow &window) {
                            window.showStatus(MainWindow::AppRunning);
                            title(window)->setText(statusText("应用%1运行中").arg(LongModelName));
                        }};
    // The hint and the button are both changed, and the button is shown explicitly, so that the
    // longer hint is checked with the button beside it.
    views << StatusView{"29 after the third tampered fetch", [hint](MainWindow &window) {
                            window.showStatus(MainWindow::PackageTamperedAgain);
                            hint(window)->setText(statusText("软件包频繁被篡改，请检查电脑是否中毒或者联系服务商"));
                            auto *retry = window.findChild<QPushButton *>(QStringLiteral("QBtn_RetryLink"));
                            retry->setText(statusText("重试"));
                            retry->show();
                        }};
    return views;
}

} // namespace

// A row is one language at one scale factor. For it the test applies both to the application,
// opens a fresh window, takes it through statusViews() and collects texts that are cut off and
// widgets that overlap. Language, factor and style sheet are global state, so they are applied
// before the window is built and put back after the last row.
class StatusTextFitTest : public QObject
{
    Q_OBJECT

    QTemporaryDir deviceDir;
    VendorSimProcess sim;
    // Read once; Gallery::apply receives it for every row together with the factor.
    QString sheet;

private slots:
    void initTestCase()
    {
        // The check measures the hub's own fonts; another family would measure other texts.
        QVERIFY2(QFontDatabase().families().contains(QStringLiteral("Noto Sans CJK SC")),
                 "the Noto CJK fonts are missing (scripts/setup installs them)");
        prepareWindowEnvironment(deviceDir, sim);
        // A failed check inside the helper returns from the helper alone, so the failure has to be
        // asked for here.
        if (QTest::currentTestFailed())
            return;
        // Set before any window exists, as the window fills ModelList from this answer.
        sim.setCatalogue(catalogue());
        sheet = Startup::readStyleSheet(QStringLiteral(":/Images/MainStyle.qss"));
        QVERIFY(!sheet.isEmpty());
    }
    // The style sheet and the factor belong to the application and not to one window, so they are
    // put back for whatever runs after the rows.
    void cleanupTestCase()
    {
        qApp->setStyleSheet(QString());
        ScaleFactor = 1.0f;
    }

    // Makes one row for each pair of language and factor. The language travels as its index in
    // Gallery::languages(), which the test uses to look it up again.
    void everyStatusFits_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<float>("factor");
        const QList<Gallery::Language> languages = Gallery::languages();
        for (int l = 0; l < languages.size(); ++l) {
            for (const float factor : Gallery::defaultFactors())
                QTest::addRow("%s %s", languages.at(l).code, qPrintable(Gallery::factorName(factor))) << l << factor;
        }
    }
    void everyStatusFits()
    {
        QFETCH(int, language);
        QFETCH(float, factor);
        // Comes before the window is constructed, so the window is built in this language and at
        // this factor from the start.
        Gallery::apply(*qApp, sheet, Gallery::languages().at(language), factor);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Stays -1 when the long name is not in the global model list.
        int modelIndex = -1;
        for (int i = 0; i < ModelList.size(); ++i) {
            if (ModelList.at(i).macName == LongModelName)
                modelIndex = i;
        }
        QVERIFY2(modelIndex >= 0, "the catalogue did not arrive");
        // The texts name the model.
        DeviceSysData::setModelIndex(modelIndex);
        // Checks that the chosen model really reaches the texts; otherwise the views below would
        // be measured with a shorter name and prove little.
        window.showStatus(MainWindow::Downloading);
        QVERIFY(window.findChild<QLabel *>(QStringLiteral("label_nodevice_ties"))->text().contains(LongModelName));

        // Findings are gathered and reported together at the end, so one run names every status
        // that does not fit.
        QStringList clipped;
        for (const StatusView &view : statusViews()) {
            // Set again for each view, so a change made while showing one status does not carry
            // over to the next.
            DeviceSysData::setModelIndex(modelIndex);
            view.show(window);
            const QString name = view.name ? QString::fromLatin1(view.name) : QString::number(window.currentStatus());
            for (const QString &text : Gallery::clippedTexts(&window))
                clipped << name + QStringLiteral(": ") + text;
            // The hint, the bar and the button never cover one another.
            QList<QWidget *> shown;
            // Each visible widget is compared with the visible ones before it, which covers the
            // three possible pairs once. geometry() is relative to the parent, so the comparison
            // holds for widgets that share one. Hidden widgets may lie anywhere.
            for (const char *widget : {"label_nodevice_ties", "QCheck_Bar", "QBtn_RetryLink"}) {
                QWidget *w = window.findChild<QWidget *>(QLatin1String(widget));
                for (QWidget *other : qAsConst(shown))
                    if (w->isVisible() && w->geometry().intersects(other->geometry()))
                        clipped << name + QStringLiteral(": ") + w->objectName() + QStringLiteral(" covers ") + other->objectName();
                if (w->isVisible())
                    shown << w;
            }
        }
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral(", "))));
    }
};

// Widgets and the application's style sheet need a full QApplication.
QTEST_MAIN(StatusTextFitTest)
#include "tst_statustextfit.moc"
