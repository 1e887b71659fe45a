// The hub's own Linux device path, hidraw nodes opened and locked, hidapi's enumeration over udev and
// sysfs and the device watcher, against virtual DSPs behind emulated hidraw nodes.

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWatcher.h"
#include "DspFirmwareUpdateHandler.h"
#include "DspProtocolHandler.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "HidBackend.h"
#include "HidrawDevice.h"
#include "HidrawTestbed.h"
#include "LinkTimings.h"
#include "VirtualDsp.h"
#include "common/AsNobody.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

DspProtocolConfig deviceWith(unsigned char tag)
{
    DspProtocolConfig config;
    config.startTag = tag;
    return config;
}

const QStringList catalogue{QStringLiteral("ZX-AMP-100"), QStringLiteral("DSP48A1V203-B")};

// Receives the worker's verdict on the test thread, queued as the main window does.
class Verdict : public QObject
{
    Q_OBJECT
public:
    explicit Verdict(DataCommunication *worker)
    {
        connect(worker, &DataCommunication::readSysDataOver, this, &Verdict::identified);
        connect(worker, &DataCommunication::USB_Closed, this, &Verdict::closed);
        connect(this, &Verdict::identified, this, &Verdict::reached);
        connect(this, &Verdict::closed, this, &Verdict::reached);
    }
signals:
    void identified();
    void closed(bool m);
    void reached();
};

// Stands for the window during a firmware write: reopens the device once after each restart, as the
// firmware flow does, and notes how it went.
class WriteSide : public QObject
{
    Q_OBJECT
public:
    int reopened = 0;
    int reopenFailures = 0;
    void reopen()
    {
        ++reopened;
        if (!HID_UsbTool::openDevice())
            ++reopenFailures;
    }
signals:
    void finished();
    void lost();
};

} // namespace

Q_DECLARE_METATYPE(DspProtocolConfig)

class HidrawPathTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!HidrawTestbed::available())
            QSKIP("not running under umockdev's preload (umockdev-wrapper)");
        QVERIFY(m_sockets.isValid());
        QVERIFY(HidBackend::virtualDeviceDir().isEmpty());
    }

    void init()
    {
        m_bed = std::make_unique<HidrawTestbed>();
        DeviceSysData::clear();
        HID_UsbTool::currentDevicePath.clear();
    }

    void cleanup()
    {
        HID_UsbTool::closeDevice();
        HID_UsbTool::linkActive = false;
        LinkTimings::restartPauseMs = 13500;
        QLoggingCategory::setFilterRules(QString());
        m_bed.reset();
        m_devices.clear();
    }

    // The whole identification the main window runs, through the node.
    void identifies_data()
    {
        QTest::addColumn<DspProtocolConfig>("config");
        QTest::addColumn<QList<int>>("commands");
        QTest::addColumn<QString>("serial");
        QTest::newRow("tag 7C") << deviceWith(0x7C) << QList<int>{0x04} << QString();
        QTest::newRow("tag FF") << deviceWith(0xFF) << QList<int>{0x04, 0x12} << QStringLiteral("ZX2410A00017");
    }
    void identifies()
    {
        QFETCH(DspProtocolConfig, config);
        QFETCH(QList<int>, commands);
        QFETCH(QString, serial);
        auto handler = std::make_shared<DspProtocolHandler>(config);
        const QString node = addDevice(QStringLiteral("dsp"), handler);
        QVERIFY(m_bed->waitForPresence(node, true, 5000));

        QVERIFY(HID_UsbTool::selectDevice());
        QCOMPARE(HID_UsbTool::currentDevicePath, node);
        QVERIFY(HID_UsbTool::openDevice());
        HID_UsbTool::linkActive = true;
        DataCommunication worker(config.startTag);
        Verdict verdict(&worker);
        QSignalSpy identified(&verdict, &Verdict::identified);
        QSignalSpy reached(&verdict, &Verdict::reached);
        worker.startIdentify(catalogue);
        worker.start();
        QVERIFY(reached.wait(5000));
        worker.stopWorker();
        QVERIFY(worker.wait(10000));

        QCOMPARE(identified.count(), 1);
        QCOMPARE(DeviceSysData::firmwareVersion(), QStringLiteral("DSP48A1V203"));
        QVERIFY(DeviceSysData::modelMatched());
        QCOMPARE(DeviceSysData::modelIndex(), 1);
        QCOMPARE(serialNumber(), serial);
        QCOMPARE(handler->receivedCommands(), commands);
    }

    // hidapi lists the nodes of our identity and release only, in node order.
    void enumerationByRelease()
    {
        const QString first = addDevice(QStringLiteral("a"));
        HidrawTestbed::Identity newer;
        newer.release = 0x0201;
        const QString other = addDevice(QStringLiteral("b"), nullptr, newer);
        const QString third = addDevice(QStringLiteral("c"));
        for (const QString &node : {first, other, third})
            QVERIFY(m_bed->waitForPresence(node, true, 5000));

        QCOMPARE(HidBackend::enumerate(0x0483, 0x5750, 0x0200), (QStringList{first, third}));
        QCOMPARE(HidBackend::enumerate(0x0483, 0x5750, 0x0201), QStringList{other});
        QCOMPARE(HidBackend::allInterfaces(), (QStringList{first, other, third}));
    }

    // Reports go both ways through the node: 65 bytes out with the report id, 64 data bytes back.
    void reportsThroughTheNode()
    {
        const QString node = addDevice(QStringLiteral("dsp"));
        QVERIFY(m_bed->waitForPresence(node, true, 5000));
        std::unique_ptr<HidDevice> device = HidBackend::open(node);
        QVERIFY(device);
        QByteArray out(65, '\0');
        out[1] = '\x11';
        out[64] = '\x5a';
        QCOMPARE(int(device->writeReport(reinterpret_cast<const uchar *>(out.constData()), 1000)), int(HidIoResult::Ok));
        QVERIFY(m_devices.back()->waitForReports(1, 5000));
        QCOMPARE(m_devices.back()->receivedReports().first(), out);

        unsigned char in[65];
        QCOMPARE(int(device->readReport(in, 50)), int(HidIoResult::Timeout)); // nothing waits: no readiness
        QByteArray answer(64, '\0');
        answer[0] = '\x22';
        answer[63] = '\x33';
        m_devices.back()->queueInputReport(answer);
        QCOMPARE(int(device->readReport(in, 5000)), int(HidIoResult::Ok));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(in), 65), QByteArray(1, '\0') + answer);
        QCOMPARE(int(device->readReport(in, 50)), int(HidIoResult::Timeout));

        // Unplugged: the open node reports the loss at once, not at the deadline.
        m_devices.back()->unplug();
        QVERIFY(m_bed->waitForPresence(node, false, 5000));
        QCOMPARE(int(device->readReport(in, 30000)), int(HidIoResult::Lost));
        QCOMPARE(int(device->writeReport(reinterpret_cast<const uchar *>(out.constData()), 30000)), int(HidIoResult::Lost));
        QVERIFY(HidBackend::enumerate(0x0483, 0x5750, 0x0200).isEmpty());
    }

    // A node another program has opened and locked is held, and is free again once let go.
    void heldNode()
    {
        const QString node = addDevice(QStringLiteral("dsp"));
        QVERIFY(m_bed->waitForPresence(node, true, 5000));
        const int other = ::open(QFile::encodeName(node).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(other >= 0);
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        HidOpenFailure failure = HidOpenFailure::None;
        QVERIFY(!HidBackend::open(node, &failure));
        QCOMPARE(int(failure), int(HidOpenFailure::Held));
        ::close(other);
        QVERIFY(HidBackend::open(node, &failure));
        QCOMPARE(int(failure), int(HidOpenFailure::None));
    }

    // A restarted device is a new node under the old name: a handle left on the old one neither
    // reaches the device nor holds the new node; while the device is away there is no node at all.
    void restartIsANewNode()
    {
        const QString node = addDevice(QStringLiteral("dsp"));
        QVERIFY(m_bed->waitForPresence(node, true, 5000));
        std::unique_ptr<HidDevice> old = HidBackend::open(node);
        QVERIFY(old);
        m_devices.back()->unplug();
        QVERIFY(m_bed->waitForPresence(node, false, 5000));
        HidOpenFailure failure = HidOpenFailure::None;
        QVERIFY(!HidBackend::open(node, &failure));
        QCOMPARE(int(failure), int(HidOpenFailure::Missing));
        QVERIFY(m_devices.back()->plug());
        QVERIFY(m_bed->waitForPresence(node, true, 5000));

        std::unique_ptr<HidDevice> renewed = HidBackend::open(node, &failure);
        QVERIFY(renewed);
        unsigned char in[65];
        QCOMPARE(int(old->readReport(in, 30000)), int(HidIoResult::Lost));
        m_devices.back()->queueInputReport(QByteArray(64, '\x44'));
        QCOMPARE(int(renewed->readReport(in, 5000)), int(HidIoResult::Ok));
        QCOMPARE(in[1], '\x44');
    }

    // A whole write of a DSP and an MCU image through the node: the device restarts into its update
    // mode (a removal and the arrival of a new node), checks every frame and the pause itself, and
    // comes back with the new version.
    void firmwareWrite()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); // a line per frame
        QByteArray file("WDSP");
        for (int i = 4; i < 0x40000; ++i)
            file += char((i * 13) & 0x3F);
        file += "WMCU";
        for (int i = 0; i < 104; ++i)
            file += char((i * 7 + 3) & 0x3F);
        LinkTimings::restartPauseMs = 2000;
        DspFirmwareUpdateConfig config;
        config.requiredRestartPauseMs = LinkTimings::restartPauseMs;
        auto handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        const QString node = addDevice(QStringLiteral("dsp"), handler);
        QVERIFY(m_bed->waitForPresence(node, true, 5000));

        HID_UsbTool::currentDevicePath = node;
        QVERIFY(HID_UsbTool::openDevice());
        QCOMPARE(loadFirmwareImage(file), FirmwareLoadResult::Loaded);
        FirmwareJob::firmwareMode = 1;
        HID_UsbTool::linkActive = true;
        WriteSide side;
        DataCommunication worker(config.normal.startTag);
        worker.setFrameStartBytes();
        connect(&worker, &DataCommunication::closeUpDateHex, &side, &WriteSide::finished);
        connect(&worker, &DataCommunication::USB_Closed, &side, &WriteSide::lost);
        connect(&worker, &DataCommunication::ReOpenUSB, &side, [&] {
            side.reopen();
            worker.deviceReopened();
        });
        QSignalSpy finished(&side, &WriteSide::finished);
        QSignalSpy lost(&side, &WriteSide::lost);
        worker.start();
        finished.wait(60000);
        worker.stopWorker();
        QVERIFY(worker.wait(5000));
        HID_UsbTool::closeDevice();
        FirmwareJob::firmwareMode = 0;

        QCOMPARE(lost.count(), 0);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(side.reopened, 1);
        QCOMPARE(side.reopenFailures, 0);
        const DspFirmwareRecord record = handler->record();
        QCOMPARE(record.verifyAgainst(file), QStringList());
        QVERIFY(record.completed);
        QCOMPARE(record.restartPausesMs.size(), 1);
        // The restart into the update mode and the one with the new firmware, each a new node.
        QVERIFY(m_bed->waitForArrivals(node, 3, 10000));
        QCOMPARE(m_bed->arrivals(node), 3);
        QCOMPARE(handler->currentVersion(), QByteArray("DSP48A1V204"));
    }

    // A node only root may open (no udev rule installed): denied, and the debug line names the fix.
    void deniedNode()
    {
        const QString node = addDevice(QStringLiteral("dsp"));
        QVERIFY(m_bed->waitForPresence(node, true, 5000));
        QVERIFY(QFile::setPermissions(m_bed->nodeFile(node), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(holdsAsNobody([&node](const QByteArray &lines) {
            HidOpenFailure failure = HidOpenFailure::None;
            return !HidBackend::open(node, &failure) && failure == HidOpenFailure::Denied
                   && lines.contains("permission denied") && lines.contains("70-zorix-dsp.rules")
                   && lines.contains(node.toUtf8());
        }));
    }

    // The watcher reports the node's arrival and its removal, from udev's uevents through its monitor
    // or from its poll of the enumeration where no udev daemon is seen.
    void arrivalAndRemoval_data()
    {
        QTest::addColumn<bool>("udev");
        QTest::newRow("udev monitor") << true;
        QTest::newRow("polling") << false;
    }
    void arrivalAndRemoval()
    {
        QFETCH(bool, udev);
        // The node goes into the test bed before the watcher starts (umockdev's own "add" of it
        // would reach a monitor before the DSP is there).
        auto device = std::make_unique<VirtualDsp>(m_sockets.path(), QStringLiteral("dsp"));
        const QString node = m_bed->add(*device);
        std::unique_ptr<DeviceWatcher> watcher = udev ? std::make_unique<DeviceWatcher>(DeviceWatcher::AlwaysUdev{})
                                                      : std::make_unique<DeviceWatcher>();
        if (!udev && watcher->source() == DeviceWatcher::Source::Udev)
            QSKIP("a udev daemon runs here: the watcher does not poll");
        QCOMPARE(watcher->source(), udev ? DeviceWatcher::Source::Udev : DeviceWatcher::Source::Poll);
        QSignalSpy arrived(watcher.get(), &DeviceWatcher::deviceArrived);
        QSignalSpy removed(watcher.get(), &DeviceWatcher::deviceRemoved);
        QVERIFY(device->plug());
        QVERIFY(arrived.wait(5000));
        QCOMPARE(arrived.takeFirst().at(0).toString(), node);
        device->unplug();
        QVERIFY(removed.wait(5000));
        QCOMPARE(removed.takeFirst().at(0).toString(), node);
        QVERIFY(device->plug());
        QVERIFY(arrived.wait(5000));
        QCOMPARE(arrived.takeFirst().at(0).toString(), node);
        QVERIFY(m_bed->waitForArrivals(node, 2, 5000));
        QCOMPARE(m_bed->arrivals(node), 2);
        // Each arrival and removal once.
        QVERIFY(!arrived.wait(udev ? 200 : DeviceWatcher::PollIntervalMs + 200));
        QVERIFY(arrived.isEmpty());
        QVERIFY(removed.isEmpty());
        watcher.reset();
        m_devices.push_back(std::move(device));
    }

    // Opening the device the link has open already lets go of the old handle first: the lock is the
    // handle's own and would hold the device against its own link (a reopen after a restart that did
    // not happen, or came back under the same node). Another program's lock still holds it.
    void reopenOfTheSameNode()
    {
        const QString node = addDevice(QStringLiteral("dsp"));
        QVERIFY(m_bed->waitForPresence(node, true, 5000));
        HID_UsbTool::currentDevicePath = node;
        QVERIFY(HID_UsbTool::openDevice());
        QVERIFY(HID_UsbTool::openDevice());
        QVERIFY(HID_UsbTool::deviceOpen);
        std::memset(HID_UsbTool::outputReport, 0, sizeof HID_UsbTool::outputReport);
        HID_UsbTool::outputReport[1] = 0x5A;
        QCOMPARE(int(HID_UsbTool::writeReport(1000)), int(HID_UsbTool::ReportResult::Ok));
        QVERIFY(m_devices.back()->waitForReports(1, 5000));
        QCOMPARE(m_devices.back()->receivedReports().first().at(1), '\x5a');
        m_devices.back()->queueInputReport(QByteArray(64, '\x21'));
        QCOMPARE(int(HID_UsbTool::readReport(5000)), int(HID_UsbTool::ReportResult::Ok));
        QCOMPARE(HID_UsbTool::inputReport[1], (unsigned char)0x21);
        HID_UsbTool::closeDevice();

        const int other = ::open(QFile::encodeName(node).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(other >= 0);
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        QVERIFY(!HID_UsbTool::openDevice());
        QCOMPARE(int(HID_UsbTool::openFailure), int(HidOpenFailure::Held));
        QVERIFY(!HID_UsbTool::deviceOpen);
        ::close(other);
    }

private:
    QString addDevice(const QString &label, std::shared_ptr<VirtualDspHandler> handler = nullptr,
                      const HidrawTestbed::Identity &identity = {})
    {
        auto device = std::make_unique<VirtualDsp>(m_sockets.path(), label, identity.vendorId, identity.productId,
                                                   identity.release);
        if (handler)
            device->setHandler(handler);
        if (!device->plug())
            return QString();
        const QString node = m_bed->add(*device, identity);
        m_devices.push_back(std::move(device));
        return node;
    }

    QTemporaryDir m_sockets;
    std::unique_ptr<HidrawTestbed> m_bed;
    std::vector<std::unique_ptr<VirtualDsp>> m_devices;
};

QTEST_GUILESS_MAIN(HidrawPathTest)
#include "tst_hidrawpath.moc"
