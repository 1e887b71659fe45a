// The firmware update flow of the main window against the vendor simulator and a virtual DSP in
// update mode: prompt, fetch, write, progress, the restart with the new version, the failures of
// the fetch and the device, the way back after a lost link, and closing the hub during the write.

#include "DeviceSysData.h"
#include "DspFirmwareUpdateHandler.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "UpgradeDialog.h"
#include "WindowTestEnvironment.h"
#include "VirtualDsp.h"
#include "appglobals.h"
#include "common/VendorSimProcess.h"
#include "common/WindowStatus.h"
#include "mainwindow.h"
#include "modellist.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QJsonObject model(const QString &macName, const QString &mcuVersion)
{
    return QJsonObject{{"macName", macName}, {"name", macName + QStringLiteral(" processor")}, {"mcuVersion", mcuVersion}};
}

QJsonObject twoModels()
{
    return QJsonObject{{"macList", QJsonArray{model("M-ONE", "ONE10000"), model("M-TWO", "TWO20000")}},
                       {"appList", QJsonArray{QJsonObject{{"version", HubVersion}, {"isDebug", false}}}}};
}

QByteArray mcuFile108()
{
    QByteArray file("WMCU");
    for (int i = 0; i < 104; ++i)
        file += char((i * 5 + 1) & 0x3F);
    return file;
}

QByteArray dspMcuFile()
{
    QByteArray file("WDSP");
    for (int i = 4; i < 0x40000; ++i)
        file += char((i * 11) & 0x3F);
    return file + mcuFile108();
}

DspFirmwareUpdateConfig modelTwoDevice()
{
    DspFirmwareUpdateConfig config;
    config.normal.version = QByteArrayLiteral("TWO20000-01");
    config.newVersion = QByteArrayLiteral("TWO20000-02");
    return config;
}

// Answers the next firmware prompt: with the data-loss confirmation ticked and "update", or "cancel".
void answerPrompt(bool accept)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, accept] {
        auto *dialog = qobject_cast<UpgradeDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll->stop();
        poll->deleteLater();
        if (accept) {
            dialog->findChild<QAbstractButton *>("QBtn_upgrade_sure")->click();
            dialog->findChild<QAbstractButton *>("QBtn_upgrade")->click();
        } else {
            dialog->findChild<QAbstractButton *>("QBtn_Cancel")->click();
        }
    });
    poll->start(20);
}

} // namespace

class FirmwareFlowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir deviceDir;
    VendorSimProcess sim;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<VirtualDsp> device;
    std::shared_ptr<DspFirmwareUpdateHandler> handler;
    std::unique_ptr<VirtualDsp> second;

    void plugDevice(const DspFirmwareUpdateConfig &config)
    {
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

    void openWindow()
    {
        window = std::make_unique<MainWindow>();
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

private slots:
    void initTestCase() { prepareWindowEnvironment(deviceDir, sim); }

    void init()
    {
        QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("jsondata")).clear();
        QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("upgrade_fireware")).clear();
        sim.clearRules();
        sim.setCatalogue(twoModels());
        sim.clearRequests();
        ScaleFactor = 1.0f;
    }

    void cleanup()
    {
        window.reset();
        device.reset();
        second.reset();
        handler.reset();
    }

    // The restarted device comes back while the window still ignores arrivals (within 1 s of the
    // end), or after; either way the window ends on the new version's panel and stays there.
    void updateEndToEnd_data()
    {
        QTest::addColumn<int>("offMs");
        QTest::newRow("back while arrivals are ignored") << 300;
        QTest::newRow("back before the 5 s mark") << 1500;
    }
    void updateEndToEnd()
    {
        QFETCH(int, offMs);
        DspFirmwareUpdateConfig config = modelTwoDevice();
        config.restartOffMs = offMs;
        plugDevice(config);
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), mcuFile108());
        startUpdate();
        QSignalSpy shown(window.get(), &MainWindow::statusShown);

        // The write ends; 5 s later the window detects again and finds the new version.
        QTRY_VERIFY_WITH_TIMEOUT(handler->record().completed, 40000);
        QTRY_COMPARE_WITH_TIMEOUT(hint(), QStringLiteral("设备固件更新完成，请稍后"), 5000);
        const DspFirmwareRecord record = handler->record();
        QCOMPARE(record.commands, (QList<int>{0x36, 0x37, 0x38, 0x38, 0x38, 0x39}));
        QCOMPARE(record.verify(), QStringList());
        QCOMPARE(sim.requestsTo("/files/fw.bin").size(), 1);
        // The model no longer carries firmware news.
        QVERIFY(ModelList.at(1).firmwareUrl.isEmpty());

        QVERIFY(waitForStatus(MainWindow::Detecting, 10000));
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
        QCOMPARE(DeviceSysData::firmwareVersion(), QStringLiteral("TWO20000-02"));
        // Nothing turns the panel back into "detecting" afterwards (the 5 s mark included).
        QVERIFY2(!waitForStatus(MainWindow::Detecting, 6000), "detecting again after the panel");
        QCOMPARE(window->currentStatus(), int(MainWindow::ModelInfo));
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);

        // Progress display: busy at 1, 0..totalSteps from 2 on, in per cent of totalSteps (8).
        QCOMPARE(FirmwareJob::totalSteps.load(), 8);
        auto *bar = window->findChild<QProgressBar *>("QCheck_Bar");
        bar->setRange(0, 0);
        window->SLOT_SetHexPersent(1);
        QCOMPARE(bar->maximum(), 0);
        window->SLOT_SetHexPersent(2);
        QCOMPARE(bar->maximum(), 8);
        QCOMPARE(hint(), QStringLiteral("固件更新进度：25.00%"));
    }

    void declinedPromptShowsModel()
    {
        plugDevice(modelTwoDevice());
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), mcuFile108());
        answerPrompt(false);
        openWindow();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, 30000));
        QVERIFY(ModelList.at(1).firmwareDeclined);
        QCOMPARE(handler->record().burstReports, 0);
        QCOMPARE(sim.requestsTo("/files/").size(), 0);
    }

    // Failures before anything is written.
    void nothingWritten_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("fetches");
        QTest::newRow("URL without host") << "fw.bin" << QByteArray() << int(MainWindow::FirmwareFetchFailed) << 0;
        QTest::newRow("plain HTTP") << "{http_base}files/fw.bin" << QByteArray("WMCU123456")
                                    << int(MainWindow::FirmwareFetchFailed) << 0;
        QTest::newRow("9-byte file") << "{base}files/fw.bin" << QByteArray("WMCU12345")
                                     << int(MainWindow::FirmwareFetchFailed) << 1;
        QTest::newRow("10 bytes, no section") << "{base}files/fw.bin" << QByteArray("0123456789")
                                              << int(MainWindow::FirmwareUpdateFailed) << 1;
        QTest::newRow("DSP tag, file too short") << "{base}files/fw.bin" << QByteArray("WDSP").append(5000, '\x01')
                                                 << int(MainWindow::FirmwareUpdateFailed) << 1;
        QTest::newRow("HTTP 404") << "{base}files/missing.bin" << QByteArray() << int(MainWindow::FirmwareFetchFailed) << 1;
        QTest::newRow("server that never answers") << "{base}files/hang.bin" << QByteArray() << int(MainWindow::FirmwareFetchFailed)
                                                   << 1;
        QTest::newRow("file beyond any firmware size") << "{base}files/huge.bin" << QByteArray()
                                                       << int(MainWindow::FirmwareFetchFailed) << 1;
    }
    void nothingWritten()
    {
        QFETCH(QString, url);
        QFETCH(QByteArray, file);
        QFETCH(int, status);
        QFETCH(int, fetches);
        plugDevice(modelTwoDevice());
        url.replace(QStringLiteral("{base}"), sim.baseUrl()).replace(QStringLiteral("{http_base}"), sim.httpBaseUrl());
        sim.setRules({QJsonObject{{"path", "/files/hang.bin"}, {"hang", true}},
                      QJsonObject{{"path", "/files/huge.bin"}, {"zeros", 17 * 1024 * 1024}}});
        offerFirmware(url, file);
        answerPrompt(true);
        openWindow();
        QVERIFY(waitForStatus(status, 30000));
        QCOMPARE(sim.requestsTo("/files/").size(), fetches);
        QCOMPARE(handler->record().burstReports, 0);
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
    }

    void twoDevicesFetchNothing()
    {
        plugDevice(modelTwoDevice());
        second = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("other"));
        second->setHandler(std::make_shared<DspFirmwareUpdateHandler>(modelTwoDevice()));
        QVERIFY(second->plug());
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), mcuFile108());
        answerPrompt(true);
        openWindow();
        QVERIFY(waitForStatus(MainWindow::MultipleDevices, 30000));
        QCOMPARE(sim.requestsTo("/files/").size(), 0);
        QCOMPARE(handler->record().burstReports, 0);
    }

    // A lost link during the write leaves firmware mode and offers the same update again; a device
    // that comes back is detected as usual, which offers the firmware again.
    void lostLinkOffersRetry_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("unplugAtFrame"); // 0: unplugged by the test during the restart pause
        QTest::addColumn<bool>("replugToEnd");
        QTest::newRow("restart pause") << mcuFile108() << 0 << true;
        QTest::newRow("enter-update frame, no answer") << mcuFile108() << 1 << false;
        QTest::newRow("erase") << dspMcuFile() << 2 << true;
        QTest::newRow("DSP blocks") << dspMcuFile() << 3000 << false;
    }
    void lostLinkOffersRetry()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, unplugAtFrame);
        QFETCH(bool, replugToEnd);
        DspFirmwareUpdateConfig config = modelTwoDevice();
        config.unplugAtFrame = unplugAtFrame;
        config.eraseMs = 500;
        plugDevice(config);
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), file);
        startUpdate();
        if (unplugAtFrame == 0) {
            // Back from its restart into update mode, then gone before the hub reopens it.
            QTRY_VERIFY_WITH_TIMEOUT(handler->record().restarts == 1, 10000);
            QTest::qWait(config.restartDelayMs + config.restartOffMs + 500);
            QVERIFY(device->isPlugged());
            device->unplug();
        }
        expectRetryOffered();
        if (!replugToEnd)
            return;

        // Plugged in again: detected as usual, the firmware is offered again and written whole.
        answerPrompt(true);
        QVERIFY(device->plug());
        QVERIFY(waitForStatus(MainWindow::FirmwareUpdating, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(handler->record().completed, 90000);
        const DspFirmwareRecord record = handler->record();
        QCOMPARE(record.attempts, 2);
        QCOMPARE(record.verify(), QStringList());
        if (file.startsWith("WDSP"))
            QCOMPARE(record.dsp, file.mid(4, 0x3FFFF - 4));
        QCOMPARE(sim.requestsTo("/files/fw.bin").size(), 2);
    }

    // The retry button starts the same update from the burst while the device stays attached.
    void retryButtonWritesTheSameFile()
    {
        DspFirmwareUpdateConfig config = modelTwoDevice();
        config.wrongCommandAtFrame = 2; // the answer to the MCU header is wrong
        plugDevice(config);
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), mcuFile108());
        startUpdate();
        expectRetryOffered();
        statusButton()->click();
        QVERIFY(waitForStatus(MainWindow::FirmwareUpdating, 10000));
        QTRY_VERIFY_WITH_TIMEOUT(handler->record().completed, 60000);
        const DspFirmwareRecord record = handler->record();
        QCOMPARE(record.attempts, 2);
        QCOMPARE(record.commands, (QList<int>{0x36, 0x37, 0x38, 0x38, 0x38, 0x39}));
        QCOMPARE(record.verify(), QStringList());
        QCOMPARE(sim.requestsTo("/files/fw.bin").size(), 2);
    }

    void closingDuringTheWriteEndsCleanly()
    {
        plugDevice(modelTwoDevice());
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), mcuFile108());
        startUpdate();
        // In the restart pause after the enter-update frame.
        QTRY_VERIFY_WITH_TIMEOUT(handler->record().restarts == 1, 10000);
        QTest::qWait(2000);
        QElapsedTimer clock;
        clock.start();
        window.reset();
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!HID_UsbTool::deviceOpen);
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    FirmwareFlowTest test;
    // The frame dumps of a whole DSP image are far more than the default warning limit.
    QStringList arguments = app.arguments();
    arguments << QStringLiteral("-maxwarnings") << QStringLiteral("0");
    return QTest::qExec(&test, arguments);
}
#include "tst_firmwareflow.moc"
