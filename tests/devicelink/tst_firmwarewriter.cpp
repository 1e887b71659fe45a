// The firmware writer against a virtual DSP in update mode: the frames the device receives, the
// images it reassembles, progress, the restart after the enter-update frame, answer budgets and faults.

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DspFirmwareUpdateHandler.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "LinkTimings.h"
#include "VirtualDsp.h"
#include "common/TestFirmware.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Stands for the main window on the test thread: counts the signals and reopens the device.
class WindowSide : public QObject
{
    Q_OBJECT
public:
    QList<int> progress;
    QStringList texts;
    int reopened = 0;
    QElapsedTimer clock;
    QList<qint64> closedAtMs;

    void reopen()
    {
        ++reopened;
        QElapsedTimer wait;
        wait.start();
        while (!HID_UsbTool::openDevice() && wait.elapsed() < 5000)
            QThread::msleep(50);
    }
    void percent(int pos) { progress << pos; }
    void text(const QString &t) { texts << t; }
    void closed() { closedAtMs << clock.elapsed(); emit linkClosed(); }
signals:
    void finished();
    void linkClosed();
};

} // namespace

class FirmwareWriterTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir deviceDir;

    struct Run
    {
        DspFirmwareRecord record;
        QList<int> progress;
        QStringList texts;
        int finished = 0;
        int reopened = 0;
        QList<qint64> closedAtMs;
        QByteArray versionAfter;
    };

    // Writes the file into a virtual DSP and waits for the end, or for waitMs after the first loss.
    void write(const QByteArray &file, DspFirmwareUpdateConfig config, int timeoutMs, Run *run, int afterCloseMs = 0)
    {
        // The device holds the writer to the pause this test runs with.
        config.requiredRestartPauseMs = LinkTimings::restartPauseMs;
        VirtualDsp device(deviceDir.path(), QStringLiteral("dsp"));
        auto handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device.setHandler(handler);
        QVERIFY(device.plug());
        HID_UsbTool::currentDevicePath = device.path();
        QVERIFY(HID_UsbTool::openDevice());
        QCOMPARE(loadFirmwareImage(file), FirmwareLoadResult::Loaded);
        FirmwareJob::firmwareMode = 1;
        HID_UsbTool::linkActive = true;

        WindowSide side;
        side.clock.start();
        // Frames start the way the device answers its identification.
        DataCommunication worker(config.normal.startTag);
        worker.setFrameStartBytes();
        connect(&worker, &DataCommunication::submitPersent, &side, &WindowSide::percent);
        connect(&worker, &DataCommunication::showHexProcess, &side, &WindowSide::text);
        connect(&worker, &DataCommunication::closeUpDateHex, &side, &WindowSide::finished);
        connect(&worker, &DataCommunication::USB_Closed, &side, &WindowSide::closed);
        connect(&worker, &DataCommunication::ReOpenUSB, &side, [&] {
            side.reopen();
            worker.deviceReopened();
        });
        QSignalSpy finished(&side, &WindowSide::finished);
        QSignalSpy closed(&side, &WindowSide::linkClosed);
        worker.start();
        if (afterCloseMs > 0) {
            closed.wait(timeoutMs);
            QTest::qWait(afterCloseMs);
        } else {
            finished.wait(timeoutMs);
        }
        worker.stopWorker();
        QVERIFY(worker.wait(5000));
        HID_UsbTool::closeDevice();
        FirmwareJob::firmwareMode = 0;

        // After the final frame the device restarts with its new firmware.
        if (!finished.isEmpty())
            QVERIFY(device.waitForHost(false, 5000));
        run->record = handler->record();
        run->progress = side.progress;
        run->texts = side.texts;
        run->finished = finished.size();
        run->reopened = side.reopened;
        run->closedAtMs = side.closedAtMs;
        run->versionAfter = handler->currentVersion();
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        QVERIFY(deviceDir.isValid());
        qputenv("ZORIX_VIRTUAL_HID_DIR", QFile::encodeName(deviceDir.path()));
    }
    void init()
    {
        // Restarts take the hub's whole pause in the MCU update only; elsewhere a short one, which
        // the reopen waits out.
        LinkTimings::restartPauseMs = 2000;
    }

    // Devices answering to either start tag take the same frames.
    void mcuOnlyUpdate_data()
    {
        QTest::addColumn<int>("tag");
        QTest::newRow("tag 7C") << 0x7C;
        QTest::newRow("tag FF") << 0xFF;
    }
    void mcuOnlyUpdate()
    {
        QFETCH(int, tag);
        const QByteArray file = mcuFile108();
        DspFirmwareUpdateConfig config;
        config.normal.startTag = static_cast<unsigned char>(tag);
        LinkTimings::restartPauseMs = 13500;
        Run run;
        write(file, config, 40000, &run);
        QCOMPARE(run.finished, 1);
        QVERIFY(run.record.burstReports > 0);
        QCOMPARE(run.record.commands, (QList<int>{0x36, 0x37, 0x38, 0x38, 0x38, 0x39}));
        QCOMPARE(run.record.enterMasks.size(), 1);
        QCOMPARE(run.record.enterMasks.first() & 0x17, 0x01);
        // The device's own rules: frames, burst, the pause after the restart, the exact image.
        QCOMPARE(run.record.verifyAgainst(file), QStringList());
        QVERIFY(run.record.burstMs > 0);
        QCOMPARE(run.record.restartPausesMs.size(), 1);
        QCOMPARE(run.record.mcu.header, file.mid(4, 4));
        QCOMPARE(run.record.mcu.data.left(100), file.mid(8));
        QVERIFY(run.record.completed);
        QCOMPARE(run.reopened, 1);
        // Every answer counts; the final one also reports the 100 % mark, which is every answer.
        QCOMPARE(run.progress, (QList<int>{1, 2, 3, 4, 5, 6, 6}));
        QVERIFY(run.texts.contains(QStringLiteral("连接Usb")));
        QVERIFY(run.closedAtMs.isEmpty());
        QCOMPARE(run.versionAfter, QByteArray("DSP48A1V204"));
    }

    // Panel and A2B images: every 0x36 restarts the device, the images and checksums arrive whole.
    void panelAndA2bTargets_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<int>>("commands");
        QTest::addColumn<QByteArray>("panel");
        QTest::addColumn<QByteArray>("a2b");
        QTest::addColumn<QByteArray>("mcu");
        QByteArray panel("WPAN");
        for (int i = 0; i < 100; ++i)
            panel += char((i * 3) & 0x3F);
        QByteArray a2b("WA2B");
        for (int i = 0; i < 53; ++i)
            a2b += char((i * 9 + 1) & 0x3F);
        // The A2B image goes first; the panel follows from its second enter-update frame and ends the update.
        QTest::newRow("panel + A2B") << panel + a2b
                                     << QList<int>{0x36, 0x36, 0x31, 0x32, 0x32, 0x33, 0x36, 0x31, 0x32, 0x32, 0x33, 0x39}
                                     << panel.mid(4) << a2b.mid(4) << QByteArray();
        // "WMCU" inside the panel data ends the panel image; the MCU follows without its own 0x36.
        QByteArray mcu("WMCU");
        for (int i = 0; i < 52; ++i)
            mcu += char((i * 7) & 0x3F);
        QTest::newRow("panel holding WMCU") << panel.left(58) + mcu
                                            << QList<int>{0x36, 0x36, 0x31, 0x32, 0x32, 0x33, 0x37, 0x38, 0x39}
                                            << panel.mid(4, 54) << QByteArray() << mcu.mid(4);
    }
    void panelAndA2bTargets()
    {
        QFETCH(QByteArray, file);
        QFETCH(QList<int>, commands);
        QFETCH(QByteArray, panel);
        QFETCH(QByteArray, a2b);
        QFETCH(QByteArray, mcu);
        Run run;
        write(file, {}, 60000, &run);
        QCOMPARE(run.finished, 1);
        QCOMPARE(run.record.commands, commands);
        QCOMPARE(run.record.verifyAgainst(file), QStringList());
        QVERIFY(run.record.completed);
        QCOMPARE(run.reopened, commands.count(0x36));
        QCOMPARE(run.record.restartPausesMs.size(), commands.count(0x36));
        const auto received = [](const DspFirmwareRecord::Image &image, const QByteArray &expected) {
            return image.header + image.data.left(expected.size() - 4);
        };
        if (!panel.isEmpty())
            QCOMPARE(received(run.record.panel, panel), panel);
        if (!a2b.isEmpty())
            QCOMPARE(received(run.record.a2b, a2b), a2b);
        if (!mcu.isEmpty())
            QCOMPARE(received(run.record.mcu, mcu), mcu);
        QCOMPARE(run.progress.last(), FirmwareJob::totalSteps.load());
    }

    // An answer that is wrong ends the link at once; a missing one when the frame's budget has passed.
    void faultyAnswers_data()
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("wrong command byte") << 0;
        QTest::newRow("bad checksum") << 1;
        QTest::newRow("no answer") << 2;
    }
    void faultyAnswers()
    {
        QFETCH(int, fault);
        DspFirmwareUpdateConfig config;
        // Frame 6 is the final 0x39, whose budget is 3 s.
        (fault == 0 ? config.wrongCommandAtFrame : fault == 1 ? config.badChecksumAtFrame : config.silentAtFrame) = 6;
        Run run;
        write(mcuFile108(), config, 40000, &run, 4500);
        QCOMPARE(run.finished, 0);
        QCOMPARE(run.closedAtMs.size(), 1);
        QCOMPARE(run.record.commands.size(), 6);
        QCOMPARE(run.progress.count(FirmwareJob::totalSteps.load()), 0); // never done
        QVERIFY(!HID_UsbTool::deviceOpen);
    }

    // The erase may take most of its 40 s budget; the DSP image is written whole after it.
    void slowEraseThenDspAndMcu()
    {
        QByteArray file("WDSP");
        for (int i = 4; i < 0x40000; ++i)
            file += char((i * 13) & 0x3F);
        file += mcuFile108();
        DspFirmwareUpdateConfig config;
        config.eraseMs = 35000;
        Run run;
        write(file, config, 120000, &run);
        QCOMPARE(run.finished, 1);
        QCOMPARE(run.record.verifyAgainst(file), QStringList());
        QCOMPARE(run.record.commands.count(0x3B), 5958);
        QCOMPARE(run.record.commands.count(0x36), 1);
        QCOMPARE(run.record.commands.mid(0, 2), (QList<int>{0x36, 0x3A}));
        QCOMPARE(run.record.commands.mid(5960), (QList<int>{0x37, 0x38, 0x38, 0x38, 0x39}));
        QCOMPARE(run.record.dsp, file.mid(4, 0x3FFFF - 4));
        QCOMPARE(run.texts.count(QStringLiteral("擦除中...")), 1);
        QVERIFY(run.closedAtMs.isEmpty());
        QCOMPARE(run.progress.last(), FirmwareJob::totalSteps.load());
    }

    // Devices that restart without answering 0x36, answer 'R' first or send a report of another
    // type: the write still ends in a complete update, and none of them is a lost link.
    void deviceBehaviours_data()
    {
        QTest::addColumn<int>("behaviour");
        QTest::newRow("restart on 0x36 without an answer") << 0;
        QTest::newRow("'R' answers to the MCU header") << 1;
        QTest::newRow("report of another type before an answer") << 2;
        QTest::newRow("'R' answer to the final 0x39") << 3;
    }
    void deviceBehaviours()
    {
        QFETCH(int, behaviour);
        DspFirmwareUpdateConfig config;
        if (behaviour == 0) {
            config.restartUnansweredAtFrame = 1;
        } else if (behaviour == 1) {
            config.retryAnswersAtFrame = 2;
        } else if (behaviour == 2) {
            config.foreignReportAtFrame = 2;
        } else {
            // One 'R', the 'S' long after it: a writer that stops at the 'R' leaves before it.
            config.retryAnswersAtFrame = 6;
            config.retryAnswers = 1;
            config.retryGapMs = 1500;
        }
        const QByteArray file = mcuFile108();
        Run run;
        write(file, config, 40000, &run);
        QCOMPARE(run.finished, 1);
        QCOMPARE(run.record.commands, (QList<int>{0x36, 0x37, 0x38, 0x38, 0x38, 0x39}));
        QCOMPARE(run.reopened, 1);
        QCOMPARE(run.record.restartPausesMs.size(), 1);
        QVERIFY(run.record.completed);
        QCOMPARE(run.record.verifyAgainst(file), QStringList());
        QCOMPARE(run.closedAtMs, QList<qint64>());
        // Every frame counted once; the 100 % mark only with the final answer.
        QCOMPARE(run.progress, (QList<int>{1, 2, 3, 4, 5, 6, 6}));
    }
};

QTEST_GUILESS_MAIN(FirmwareWriterTest)
#include "tst_firmwarewriter.moc"
