#pragma once
// What the firmware-update tests of the main window share: the vendor simulator and a virtual DSP in
// update mode, firmware files, answers to the prompt and the message box, and a window under test.

#include "CheckUpgrade.h"
#include "DeviceSysData.h"
#include "DspFirmwareUpdateHandler.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "HubMessageServer.h"
#include "LinkTimings.h"
#include "PromptAnswers.h"
#include "WindowTestEnvironment.h"
#include "VirtualDsp.h"
#include "appglobals.h"
#include "common/VendorSimProcess.h"
#include "common/WindowStatus.h"
#include "mainwindow.h"
#include "modellist.h"
#include "myPushButton.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QLocalSocket>
#include <QMenu>
#include <QProgressBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

inline QJsonObject model(const QString &macName, const QString &mcuVersion)
{
    return QJsonObject{{"macName", macName}, {"name", macName + QStringLiteral(" processor")}, {"mcuVersion", mcuVersion}};
}

inline QJsonObject twoModels()
{
    return QJsonObject{{"macList", QJsonArray{model("M-ONE", "ONE10000"), model("M-TWO", "TWO20000")}},
                       {"appList", QJsonArray{QJsonObject{{"version", HubVersion}, {"isDebug", false}}}}};
}

inline QByteArray mcuFile108()
{
    QByteArray file("WMCU");
    for (int i = 0; i < 104; ++i)
        file += char((i * 5 + 1) & 0x3F);
    return file;
}

inline QByteArray dspMcuFile()
{
    QByteArray file("WDSP");
    for (int i = 4; i < 0x40000; ++i)
        file += char((i * 11) & 0x3F);
    return file + mcuFile108();
}

// Section content that never holds tag bytes.
inline QByteArray section(const char *tag, int size, int seed)
{
    QByteArray bytes(tag);
    for (int i = 0; i < size; ++i)
        bytes += char((i * seed + 1) & 0x3F);
    return bytes;
}

inline QByteArray panelA2bFile()
{
    return section("WPAN", 100, 3) + section("WA2B", 53, 9);
}

inline QByteArray threeSectionFile()
{
    return section("WPAN", 100, 3) + section("WMCU", 120, 5) + section("WA2B", 53, 9);
}

inline DspFirmwareUpdateConfig modelTwoDevice()
{
    DspFirmwareUpdateConfig config;
    config.normal.version = QByteArrayLiteral("TWO20000-01");
    config.newVersion = QByteArrayLiteral("TWO20000-02");
    config.restartOffMs = 300; // well within the hub's pause
    return config;
}

// What happens from the confirmation of a firmware update on, in the table of such events.
enum Event {
    TileClick,
    RefreshMenu,
    RightKey,
    ReturnKey,
    LateFirmwareAnswer,
    LateCatalogue,
    ApplicationMessage,
    CloseDeclined,
    RestartWithoutAnswer,
    CommandLineDuringRestart,
    UnplugDuringFetch,
    SwapDuringFetch,
};

class FirmwareFlowFixture : public QObject
{
protected:
    QTemporaryDir deviceDir;
    VendorSimProcess sim;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<VirtualDsp> device;
    std::shared_ptr<DspFirmwareUpdateHandler> handler;
    std::unique_ptr<VirtualDsp> second;

    void plugDevice(DspFirmwareUpdateConfig config)
    {
        // The device holds the hub to the pause this test runs with.
        config.requiredRestartPauseMs = LinkTimings::restartPauseMs;
        device = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("dsp"));
        handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device->setHandler(handler);
        QVERIFY(device->plug());
    }

    void offerFirmware(const QString &url, const QByteArray &content)
    {
        sim.setFirmware(QJsonObject{{"M-TWO", QJsonObject{{"version", "TWO20000-02"}, {"firmwareUrl", url},
                                                          {"isDebug", false}}}});
        if (!content.isNull())
            QVERIFY(sim.writeFile(QStringLiteral("fw.bin"), content));
    }

    bool waitForStatus(int code, int timeoutMs) { return waitForWindowStatus(window.get(), code, timeoutMs); }

    // The action, if any, runs while the window fetches the firmware file: the fetch waits in its own
    // event loop, where only timers and device notifications reach the test.
    void openWindow(std::function<void()> duringFetch = {})
    {
        window = std::make_unique<MainWindow>();
        if (duringFetch) {
            connect(&window->currentActivity(), &HubActivity::changed, this,
                    [this, duringFetch](HubActivity::Activity now) {
                        if (now == HubActivity::FetchingFirmware)
                            QTimer::singleShot(300, this, duringFetch);
                    });
        }
        qApp->installEventFilter(window.get());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    QString hint() const { return window->findChild<QLabel *>("label_nodevice_ties")->text(); }
    QAbstractButton *statusButton() const { return window->findChild<QAbstractButton *>("QBtn_RetryLink"); }

    // Prompt accepted, waits until the write runs.
    void startUpdate()
    {
        answerPrompt(true);
        openWindow();
        QVERIFY(waitForStatus(MainWindow::FirmwareUpdating, 30000));
    }

    // The way back after a lost link: status 22 with a retry, firmware mode left, link free.
    void expectRetryOffered()
    {
        QVERIFY(waitForStatus(MainWindow::FirmwareUpdateFailed, 60000));
        QTRY_VERIFY_WITH_TIMEOUT(window->firmwareRetryAvailable(), 5000);
        QVERIFY(statusButton()->isVisible());
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!HID_UsbTool::linkActive, 5000);
    }

    void setUpCase() { prepareWindowEnvironment(deviceDir, sim); }

    void setUp()
    {
        // The device restarts within a fraction of this; the hub's own pause is kept where it matters.
        LinkTimings::restartPauseMs = 1500;
        QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("jsondata")).clear();
        QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("upgrade_fireware")).clear();
        sim.clearRules();
        sim.setCatalogue(twoModels());
        sim.clearRequests();
        ScaleFactor = 1.0f;
    }

    void tearDown()
    {
        window.reset();
        device.reset();
        second.reset();
        handler.reset();
    }
};

// The test's main: the frame dumps of a whole DSP image are far more than the default warning limit.
template<typename Test>
int runFirmwareFlowTest(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Test test;
    QStringList arguments = app.arguments();
    arguments << QStringLiteral("-maxwarnings") << QStringLiteral("0");
    return QTest::qExec(&test, arguments);
}
