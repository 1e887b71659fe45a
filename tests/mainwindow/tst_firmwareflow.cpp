// The firmware update flow of the main window against the vendor simulator and a virtual DSP in
// update mode: prompt, fetch, write, progress, the restart with the new version, the failures of
// the fetch and the device, the way back after a lost link, and closing the hub during the write.

#include "FirmwareFlowFixture.h"

class FirmwareFlowTest : public FirmwareFlowFixture
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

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
        LinkTimings::restartPauseMs = 13500;
        DspFirmwareUpdateConfig config = modelTwoDevice();
        config.restartOffMs = offMs;
        plugDevice(config);
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), mcuFile108());
        startUpdate();
        QSignalSpy shown(window.get(), &MainWindow::statusShown);

        // The write ends; 5 s later the window detects again and finds the new version. Done is
        // shown only once the device has taken the final frame.
        QTRY_COMPARE_WITH_TIMEOUT(hint(), QStringLiteral("设备固件更新完成，请稍后"), 40000);
        QVERIFY(handler->record().completed);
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

        // Progress display: busy at 1, 0..totalSteps from 2 on, in per cent of totalSteps (every answer,
        // 6), never beyond 100 %, and never "done" from a count.
        QCOMPARE(FirmwareJob::totalSteps.load(), 6);
        auto *bar = window->findChild<QProgressBar *>("QCheck_Bar");
        bar->setRange(0, 0);
        window->SLOT_SetHexPersent(1);
        QCOMPARE(bar->maximum(), 0);
        window->SLOT_SetHexPersent(3);
        QCOMPARE(bar->maximum(), 0);
        window->SLOT_SetHexPersent(2);
        QCOMPARE(bar->maximum(), 6);
        QCOMPARE(hint(), QStringLiteral("固件更新进度：33.33%"));
        window->SLOT_SetHexPersent(9);
        QCOMPARE(hint(), QStringLiteral("固件更新进度：100.00%"));
        QCOMPARE(bar->value(), 6);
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
        // The device goes on the enter-update frame and never comes back: taken as its restart, then
        // the reopen fails.
        QTest::newRow("enter-update frame, no answer") << mcuFile108() << 1 << false;
        QTest::newRow("erase") << dspMcuFile() << 2 << true;
        QTest::newRow("DSP blocks") << dspMcuFile() << 3000 << false;
    }
    void lostLinkOffersRetry()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, unplugAtFrame);
        QFETCH(bool, replugToEnd);
        if (unplugAtFrame == 0)
            LinkTimings::restartPauseMs = 13500; // room for the test to act within the pause
        DspFirmwareUpdateConfig config = modelTwoDevice();
        config.unplugAtFrame = unplugAtFrame;
        config.eraseMs = 500;
        plugDevice(config);
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), file);
        startUpdate();
        if (unplugAtFrame == 0) {
            // Back from its restart into update mode, then gone before the hub reopens it.
            QTRY_VERIFY_WITH_TIMEOUT(device->timesPlugged() == 2, 10000);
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
        LinkTimings::restartPauseMs = 13500;
        plugDevice(modelTwoDevice());
        offerFirmware(sim.baseUrl() + QStringLiteral("files/fw.bin"), mcuFile108());
        startUpdate();
        // In the restart pause after the enter-update frame: the device is back in update mode.
        QTRY_VERIFY_WITH_TIMEOUT(device->timesPlugged() == 2, 10000);
        QElapsedTimer clock;
        clock.start();
        window.reset();
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!HID_UsbTool::deviceOpen);
    }
};

int main(int argc, char *argv[])
{
    return runFirmwareFlowTest<FirmwareFlowTest>(argc, argv);
}
#include "tst_firmwareflow.moc"
