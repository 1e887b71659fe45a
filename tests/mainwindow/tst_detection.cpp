// Detection against misbehaving virtual DSPs: whatever a device does, the detection ends in its
// status within the bound, leaves no worker behind and resets the start tag and device index,
// and the next correct device plugged in is identified.

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DspProtocolHandler.h"
#include "HID_UsbTool.h"
#include "LinkTimings.h"
#include "VirtualDsp.h"
#include "WindowTestEnvironment.h"
#include "appglobals.h"
#include "mainwindow.h"

#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Shortened limits: a silent device then costs 2 x 1000 + 400 ms instead of 12 s.
constexpr int AnswerLimitMs = 1000;
constexpr int WriteLimitMs = 1000;
constexpr int TagRetryMs = 400;
// Also sets the latency of the slow device below, so changing it shifts that test as well.
constexpr int ReconnectMs = 400;
// The catalogue answer and the 800 ms before the first detection, with room for a loaded machine.
constexpr int StartMs = 4000;
constexpr int SlackMs = 3000;

// Longest a detection over this many devices may take, as the link timings state it.
int boundMs(int devices)
{
    // With no device this gives 4000 + 400 + 3000 = 7400 ms, with one 13800 ms and with two 20200
    // ms. It is a ceiling for waiting, not an expected duration: a test goes on as soon as its
    // status arrives.
    return StartMs + ReconnectMs + devices * (3 * (AnswerLimitMs + WriteLimitMs) + TagRetryMs) + SlackMs;
}

QJsonObject model(const QString &macName, const QString &mcuVersion)
{
    return QJsonObject{{"macName", macName}, {"name", macName + QStringLiteral(" processor")}, {"mcuVersion", mcuVersion}};
}

QJsonObject twoModels()
{
    // The order matters: M-TWO stands at index 1, the value the tests compare with
    // DeviceSysData::modelIndex().
    return QJsonObject{{"macList", QJsonArray{model("M-ONE", "ONE10000"), model("M-TWO", "TWO20000")}},
                       {"appList", QJsonArray{QJsonObject{{"version", HubVersion}, {"isDebug", false}}}}};
}

DspProtocolConfig correctDevice(unsigned char tag = 0x7C)
{
    DspProtocolConfig config;
    config.startTag = tag;
    // Begins with the mcuVersion of M-TWO in twoModels(), so this device has to come out as model
    // index 1. Change both together.
    config.version = QByteArrayLiteral("TWO20000-01");
    return config;
}

DspProtocolConfig answering(DspProtocolConfig::Answer answer)
{
    // Everything but the answer stays as in a correct device, so a failing row points to that one
    // deviation.
    DspProtocolConfig config = correctDevice();
    config.answer = answer;
    return config;
}

DspProtocolConfig silentDevice()
{
    DspProtocolConfig config = correctDevice();
    // Reports sent to it are still recorded, which lets sawTag() tell which tags it was tried
    // with.
    config.silent = true;
    return config;
}

// True when some report the device received starts with three copies of the tag.
bool sawTag(const VirtualDsp &device, unsigned char tag)
{
    const QByteArray start(3, char(tag));
    for (const QByteArray &report : device.receivedReports()) {
        // Byte 0 of the report is skipped and bytes 1 to 3 are compared. A report too short for
        // that yields a shorter piece from mid() and simply does not match.
        if (report.mid(1, 3) == start)
            return true;
    }
    return false;
}

} // namespace

// Needed to carry these types through the QVariant columns of addColumn() and QFETCH. The macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(DspProtocolConfig)
Q_DECLARE_METATYPE(VirtualDsp::OpenMode)

class DetectionTest : public QObject
{
    Q_OBJECT

    QTemporaryDir deviceDir;
    VendorSimProcess sim;
    // Created by openWindow() in each test, usually after the devices are plugged, so that the
    // window's first detection already meets them.
    std::unique_ptr<MainWindow> window;
    // Held by pointer, so the addresses plug() hands out stay valid when the vector grows.
    std::vector<std::unique_ptr<VirtualDsp>> devices;

    // The default vendor and release are those of a device the hub accepts;
    // foreignNodesAreNotOpened() changes one of them at a time.
    VirtualDsp *plug(const QString &label, const DspProtocolConfig &config,
                     VirtualDsp::OpenMode mode = VirtualDsp::OpenMode::Accept, quint16 vendorId = 0x0483,
                     quint16 release = 0x0200)
    {
        devices.push_back(std::make_unique<VirtualDsp>(deviceDir.path(), label, vendorId, 0x5750, release));
        VirtualDsp *device = devices.back().get();
        // Open mode and handler are set before plug(), so the hub cannot meet the device without
        // its intended behaviour.
        device->setOpenMode(mode);
        device->setHandler(std::make_shared<DspProtocolHandler>(config));
        // QVERIFY2 leaves its function with a plain return, which a function returning a pointer
        // cannot have, hence the void lambda. On failure the test is marked failed, but plug()
        // still returns the device and the caller runs on.
        [&] { QVERIFY2(device->plug(), qPrintable(device->errorString())); }();
        return device;
    }

    void openWindow()
    {
        window = std::make_unique<MainWindow>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    // Waits until the spy has recorded the status, or the window shows it already.
    static bool waitForShown(QSignalSpy &shown, int code, int timeoutMs)
    {
        // One deadline covers the whole wait: other statuses wake the loop, and each new wait gets
        // only the time left.
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Looks through what is recorded before waiting, as wait() reports only signals that
            // arrive after it is called.
            for (const QList<QVariant> &arguments : qAsConst(shown)) {
                if (arguments.at(0).toInt() == code)
                    return true;
            }
            // The remaining time may drop to 0 after the hasExpired() check, so the wait is kept
            // at 1 ms or more.
            if (deadline.hasExpired() || !shown.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
                break;
        }
        for (const QList<QVariant> &arguments : qAsConst(shown)) {
            if (arguments.at(0).toInt() == code)
                return true;
        }
        return false;
    }

    bool waitForStatus(int code, int timeoutMs)
    {
        // Returns at once if the status is already on show. To prove that a status is shown anew,
        // create a spy before the triggering step and use waitForShown() instead.
        if (window->currentStatus() == code)
            return true;
        QSignalSpy shown(window.get(), &MainWindow::statusShown);
        return waitForShown(shown, code, timeoutMs);
    }

    // A finished detection: nothing runs, nothing is held, and the next one starts afresh.
    void verifyDetectionEnded()
    {
        // These are compared at once, without a retry: when the final status is shown, the worker
        // must already have ended and the link been released.
        QCOMPARE(DataCommunication::runningWorkers(), 0);
        QVERIFY(!HID_UsbTool::linkActive);
        QVERIFY(!HID_UsbTool::deviceOpen);
        // A device tried with 0xFF must not leave that tag behind, or the next detection would
        // start with the wrong one.
        QCOMPARE(int(p_Frame_Start_Tag), 0x7C);
        QCOMPARE(HID_UsbTool::deviceIndex, 0);
    }

    // A correct DSP plugged in now is identified.
    void verifyNextDeviceIdentified()
    {
        // The spy exists before the plug and currentStatus() is not asked: after the "largest
        // accepted length" row the window already shows ModelInfo, which would pass without a new
        // detection.
        QSignalSpy shown(window.get(), &MainWindow::statusShown);
        // Devices from the test so far are not removed first, so this one may arrive beside a
        // silent or garbling one that is still plugged.
        plug(QStringLiteral("z-next"), correctDevice());
        QVERIFY2(waitForShown(shown, MainWindow::ModelInfo, boundMs(1)),
                 qPrintable(QStringLiteral("status %1").arg(window->currentStatus())));
        QCOMPARE(DeviceSysData::modelIndex(), 1);
        verifyDetectionEnded();
    }

private slots:
    void initTestCase()
    {
        // A failed check inside this helper returns only from the helper, so the failure has to be
        // asked for afterwards.
        prepareWindowEnvironment(deviceDir, sim);
        if (QTest::currentTestFailed())
            return;
        // Set once for the whole run, before any window exists. boundMs() counts with the same
        // constants, so the limits and the bounds stay in step.
        LinkTimings::answerLimitMs = AnswerLimitMs;
        LinkTimings::writeLimitMs = WriteLimitMs;
        LinkTimings::tagRetryMs = TagRetryMs;
        LinkTimings::reconnectMs = ReconnectMs;
    }

    void init()
    {
        // Stored settings outlive a window; clearing them keeps one test from starting with what
        // another has saved.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("jsondata")).clear();
        // The simulator is shared by all tests, so its catalogue and firmware are put back before
        // each one.
        sim.setCatalogue(twoModels());
        sim.setFirmware({});
        ScaleFactor = 1.0f;
    }

    void cleanup()
    {
        // The window goes before the devices, so the hub is gone before the virtual devices it may
        // have open are destroyed.
        window.reset();
        devices.clear();
        // Runs after failed tests too, so a worker left behind is reported with the test that
        // started it.
        QCOMPARE(DataCommunication::runningWorkers(), 0);
    }

    void oneDevice_data()
    {
        using Answer = DspProtocolConfig::Answer;
        QTest::addColumn<DspProtocolConfig>("config");
        QTest::addColumn<VirtualDsp::OpenMode>("openMode");
        QTest::addColumn<int>("expected");
        const VirtualDsp::OpenMode accept = VirtualDsp::OpenMode::Accept;
        // Stored as int because the value streamed into a row must have exactly the type of its
        // column.
        const int unsupported = MainWindow::DeviceNotSupported;

        QTest::newRow("garbage") << answering(Answer::Garbage) << accept << unsupported;
        QTest::newRow("length 0xFFFF") << answering(Answer::HugeLength) << accept << unsupported;
        // The boundary case: a length at the limit is still valid, so unlike the neighbouring rows
        // this one must be identified.
        QTest::newRow("largest accepted length") << answering(Answer::LargestLength) << accept << int(MainWindow::ModelInfo);
        QTest::newRow("half an answer, then silence") << answering(Answer::PartialThenSilent) << accept << unsupported;
        QTest::newRow("one byte per report") << answering(Answer::BytePerReport) << accept << unsupported;
        // Built on the silent device, so the reports it sends are not replies to requests.
        DspProtocolConfig flood = silentDevice();
        flood.flood = true;
        QTest::newRow("unsolicited flood") << flood << accept << unsupported;
        QTest::newRow("endless 'R' answers") << answering(Answer::EndlessRetry) << accept << unsupported;
        QTest::newRow("valid frame, other status") << answering(Answer::OtherStatus) << accept << unsupported;
        QTest::newRow("valid frame, type 8") << answering(Answer::OtherType) << accept << unsupported;
        QTest::newRow("valid frame, other command") << answering(Answer::OtherCommand) << accept << unsupported;

        // A device that has left must end in NoDevice; DeviceNotSupported is for one that is still
        // there but cannot be identified.
        const int gone = MainWindow::NoDevice;
        QTest::newRow("gone before the open byte") << correctDevice() << VirtualDsp::OpenMode::Vanish << gone;
        DspProtocolConfig afterOpen = correctDevice();
        afterOpen.unplugOnAttach = true;
        QTest::newRow("gone after the open byte") << afterOpen << accept << gone;
        DspProtocolConfig firstRequest = correctDevice();
        firstRequest.unplugAtRequest = 1;
        QTest::newRow("gone on the first request") << firstRequest << accept << gone;
        QTest::newRow("gone half-way through an answer") << answering(Answer::PartialThenUnplug) << accept << gone;
        // The device's tag is 0xFF, while verifyDetectionEnded() expects 0x7C again although the
        // device vanished in mid-exchange.
        DspProtocolConfig beforeSerial = correctDevice(0xFF);
        beforeSerial.unplugAtRequest = 2;
        QTest::newRow("gone between the version and the serial answer") << beforeSerial << accept << gone;
    }
    void oneDevice()
    {
        QFETCH(DspProtocolConfig, config);
        QFETCH(VirtualDsp::OpenMode, openMode);
        QFETCH(int, expected);

        plug(QStringLiteral("a-test"), config, openMode);
        openWindow();
        QVERIFY2(waitForStatus(expected, boundMs(1)), qPrintable(QStringLiteral("status %1").arg(window->currentStatus())));
        verifyDetectionEnded();
        verifyNextDeviceIdentified();
    }

    void silentDevicesAreTriedWithBothTags_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one silent") << 1;
        QTest::newRow("two silent") << 2;
    }
    void silentDevicesAreTriedWithBothTags()
    {
        QFETCH(int, count);
        for (int i = 0; i < count; ++i)
            plug(QStringLiteral("a-silent%1").arg(i), silentDevice());
        openWindow();
        QVERIFY(waitForStatus(MainWindow::DeviceNotSupported, boundMs(count)));
        verifyDetectionEnded();
        // Checked for each device, so with two silent ones the second must get both tags as well.
        for (const auto &device : devices) {
            QVERIFY(sawTag(*device, 0x7C));
            QVERIFY(sawTag(*device, 0xFF));
        }
        verifyNextDeviceIdentified();
    }

    void furtherDeviceIsIdentified_data()
    {
        QTest::addColumn<QList<int>>("answerTags"); // 0: silent
        QTest::newRow("silent + correct") << QList<int>{0, 0x7C};
        QTest::newRow("three, the second answering only to FF") << QList<int>{0, 0xFF, 0};
    }
    void furtherDeviceIsIdentified()
    {
        QFETCH(QList<int>, answerTags);
        for (int i = 0; i < answerTags.size(); ++i) {
            const int tag = answerTags.at(i);
            // The labels become a-device, b-device and so on; tag 0 selects the silent device, any
            // other value a correct one with that tag.
            plug(QStringLiteral("%1-device").arg(QChar('a' + i)), tag ? correctDevice(uchar(tag)) : silentDevice());
        }
        openWindow();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, boundMs(answerTags.size())));
        QCOMPARE(DeviceSysData::modelIndex(), 1);
        verifyDetectionEnded();
        QVERIFY(sawTag(*devices.front(), 0xFF)); // the first one was given both tags before
    }

    void unplugOfTheBusyOneOfTwo()
    {
        VirtualDsp *busy = plug(QStringLiteral("a-silent"), silentDevice());
        plug(QStringLiteral("b-correct"), correctDevice());
        openWindow();
        // Unplugged while the hub waits for its answer.
        QTRY_VERIFY_WITH_TIMEOUT(!busy->receivedReports().isEmpty(), boundMs(1));
        // Makes sure the unplug hits an open link and not a device the hub has already let go.
        QVERIFY(busy->hostConnected());
        busy->unplug();
        QVERIFY(waitForStatus(MainWindow::ModelInfo, boundMs(1)));
        QCOMPARE(DeviceSysData::modelIndex(), 1);
        verifyDetectionEnded();
    }

    void deviceFlappingDuringTheExchange()
    {
        // Silent, so the exchange is still waiting for an answer when the restart comes.
        VirtualDsp *flapping = plug(QStringLiteral("a-flapping"), silentDevice());
        openWindow();
        QTRY_VERIFY_WITH_TIMEOUT(!flapping->receivedReports().isEmpty(), boundMs(1));
        flapping->queueRestart(0, 50);
        // Back at once, it is detected again from the start and found silent.
        QVERIFY(waitForStatus(MainWindow::DeviceNotSupported, boundMs(1)));
        verifyDetectionEnded();
        verifyNextDeviceIdentified();
    }

    void slowDevicePluggedDuringTheReconnectWindow()
    {
        openWindow();
        QVERIFY(waitForStatus(MainWindow::NoDevice, boundMs(0)));
        // A detection with its reconnect pending; the device arrives and answers after the
        // reconnect delay and the tag pause have passed.
        window->autoConnect(true);
        DspProtocolConfig slow = correctDevice();
        // 400 + 200 = 600 ms: later than the 400 ms reconnect delay, yet within the 1000 ms answer
        // limit, so the device is slow but must still be identified.
        slow.latencyMs = ReconnectMs + TagRetryMs / 2;
        QSignalSpy shown(window.get(), &MainWindow::statusShown);
        VirtualDsp *device = plug(QStringLiteral("a-slow"), slow);
        QVERIFY2(waitForShown(shown, MainWindow::ModelInfo, boundMs(1)),
                 qPrintable(QStringLiteral("status %1").arg(window->currentStatus())));
        verifyDetectionEnded();
        // One accepted host means that the pending reconnect did not open the device a second
        // time.
        QCOMPARE(device->hostsAccepted(), 1);
    }

    void foreignNodesAreNotOpened()
    {
        openWindow();
        QVERIFY(waitForStatus(MainWindow::NoDevice, boundMs(0)));
        // Both nodes would answer correctly if opened; only the vendor of the first and the
        // release of the second differ from the accepted device.
        VirtualDsp *foreign = plug(QStringLiteral("a-foreign"), correctDevice(), VirtualDsp::OpenMode::Accept, 0x1234);
        VirtualDsp *otherRelease =
            plug(QStringLiteral("b-release"), correctDevice(), VirtualDsp::OpenMode::Accept, 0x0483, 0x0100);
        // Identifying a third device proves that a detection ran while both nodes were present, so
        // the zero counts below mean they were passed over.
        verifyNextDeviceIdentified();
        QCOMPARE(foreign->hostsAccepted(), 0);
        QCOMPARE(otherRelease->hostsAccepted(), 0);
    }
};

QTEST_MAIN(DetectionTest)
#include "tst_detection.moc"
