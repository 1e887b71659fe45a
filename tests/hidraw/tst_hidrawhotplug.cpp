// Plugging and unplugging through the hub's Linux device path: the detection and firmware flows wired
// as the window wires them, fed by the device watcher's udev monitor, over DSPs behind emulated
// hidraw nodes, with the vendor simulator serving the firmware news and the file.

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DetectionFlow.h"
#include "DeviceSysData.h"
#include "DeviceWatcher.h"
#include "DspFirmwareUpdateHandler.h"
#include "DspProtocolHandler.h"
#include "FirmwareFlow.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "HidrawTestbed.h"
#include "HubActivity.h"
#include "LinkSession.h"
#include "LinkTimings.h"
#include "VirtualDsp.h"
#include "common/TestFirmware.h"
#include "common/VendorSimProcess.h"
#include "modellist.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Shortened limits: a silent device costs 2 x 1000 + 400 ms instead of 12 s.
constexpr int AnswerLimitMs = 1000;
constexpr int WriteLimitMs = 1000;
constexpr int TagRetryMs = 400;
// Far beyond an identification: a detection that waited for the reconnect pause instead of
// starting at the arrival would show.
constexpr int ReconnectMs = 30000;
// One device, both tags, as the link timings bound it, with room for a loaded machine.
constexpr int IdentifyBoundMs = 3 * (AnswerLimitMs + WriteLimitMs) + TagRetryMs + 8000;
constexpr int RestartPauseMs = 1500;

DspProtocolConfig modelTwo()
{
    DspProtocolConfig config;
    config.version = QByteArrayLiteral("TWO20000-01");
    return config;
}

DspFirmwareUpdateConfig modelTwoUpdate()
{
    DspFirmwareUpdateConfig config;
    config.normal = modelTwo();
    config.newVersion = QByteArrayLiteral("TWO20000-02");
    config.restartOffMs = 300; // well within the hub's pause
    config.requiredRestartPauseMs = RestartPauseMs;
    return config;
}

// What the window shows: the statuses asked for, the last one showing.
class StatusBoard : public QObject
{
    Q_OBJECT
public:
    int current = -1;
    QList<int> seen; // since the last forget()
    void show(int code)
    {
        current = code;
        seen << code;
        emit shown(code);
    }
    void forget() { seen.clear(); }
    // True once the status has been shown since the last forget().
    bool waitFor(int code, int timeoutMs)
    {
        QSignalSpy spy(this, &StatusBoard::shown);
        QDeadlineTimer deadline(timeoutMs);
        while (!seen.contains(code)) {
            if (deadline.hasExpired() || !spy.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
                return seen.contains(code);
        }
        return true;
    }
signals:
    void shown(int code);
};

enum WriteFault {
    UnplugDuringWrite,
    BackAtAnotherNode,
    BackAtAnotherNodeOfItsPort,
    BackWithoutSerial,
    BackBesideAnotherDsp,
    AnotherDspAtTheNode,
    AnotherDspInUpdateModeAtTheNode,
};

} // namespace

Q_DECLARE_METATYPE(DspProtocolConfig)

class HidrawHotplugTest : public QObject
{
    Q_OBJECT

    QTemporaryDir sockets;
    VendorSimProcess sim;
    std::unique_ptr<HidrawTestbed> bed;
    std::vector<std::unique_ptr<VirtualDsp>> dsps;
    std::unique_ptr<HubActivity> activity;
    std::unique_ptr<LinkSession> link;
    std::unique_ptr<FirmwareFlow> firmware;
    std::unique_ptr<DetectionFlow> detection;
    std::unique_ptr<DeviceWatcher> watcher;
    StatusBoard status;

    // A DSP, not plugged yet, behind a node of its own.
    VirtualDsp *addDsp(const QString &label, std::shared_ptr<VirtualDspHandler> handler, QString *node,
                       const HidrawTestbed::Identity &identity = {})
    {
        dsps.push_back(std::make_unique<VirtualDsp>(sockets.path(), label));
        dsps.back()->setHandler(std::move(handler));
        *node = bed->add(*dsps.back(), identity);
        return dsps.back().get();
    }

    // The hub's side, wired as the window wires it; started once every node is in the test bed.
    void startHub()
    {
        activity = std::make_unique<HubActivity>();
        link = std::make_unique<LinkSession>();
        firmware = std::make_unique<FirmwareFlow>(*link, *activity);
        detection = std::make_unique<DetectionFlow>(*link, *activity, *firmware);
        DetectionFlow::Answers answers;
        answers.shownStatus = [this] { return status.current; };
        detection->setAnswers(std::move(answers));
        watcher = std::make_unique<DeviceWatcher>(DeviceWatcher::AlwaysUdev{});
        QCOMPARE(watcher->source(), DeviceWatcher::Source::Udev);

        connect(link.get(), &LinkSession::identified, detection.get(), &DetectionFlow::identified);
        connect(link.get(), &LinkSession::lost, detection.get(), &DetectionFlow::linkLost);
        connect(watcher.get(), &DeviceWatcher::deviceArrived, detection.get(), &DetectionFlow::deviceArrived);
        connect(watcher.get(), &DeviceWatcher::deviceRemoved, detection.get(), &DetectionFlow::deviceRemoved);
        connect(detection.get(), &DetectionFlow::statusRequested, &status, &StatusBoard::show);
        connect(firmware.get(), &FirmwareFlow::statusChanged, &status, &StatusBoard::show);
        connect(firmware.get(), &FirmwareFlow::detectionCancelRequested, detection.get(), &DetectionFlow::cancelPendingDetection);
        connect(firmware.get(), &FirmwareFlow::unlinkRequested, detection.get(), &DetectionFlow::linkLost);
        connect(firmware.get(), &FirmwareFlow::writeStarted, &status, [this] { status.show(HubStatus::FirmwareUpdating); });
        // Done: a device not identified again meanwhile (its return came while the write still ran)
        // is detected now.
        connect(firmware.get(), &FirmwareFlow::finished, detection.get(), [this] {
            detection->setBusy(false);
            if (status.current == HubStatus::FirmwareUpdating)
                detection->autoConnect(true);
        });
        connect(firmware.get(), &FirmwareFlow::failed, &status, [this] { status.show(HubStatus::FirmwareUpdateFailed); });
        // The catalogue is in: arrivals detect from now on.
        detection->setBusy(false);
    }

    // Nothing runs, nothing is held, and the next detection starts afresh.
    void verifyIdle()
    {
        QVERIFY(activity->is(HubActivity::Idle));
        QCOMPARE(DataCommunication::runningWorkers(), 0);
        QVERIFY(!link->isActive());
        QVERIFY(!HID_UsbTool::linkActive);
        QVERIFY(!HID_UsbTool::deviceOpen);
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
        QCOMPARE(int(p_Frame_Start_Tag), int(frameStartTagList.first()));
    }

    // Plugged in, the device is identified as model two with no reconnect pause, and the panel shows.
    void plugAndIdentify(VirtualDsp *dsp)
    {
        status.forget();
        QSignalSpy identified(link.get(), &LinkSession::identified);
        QVERIFY(dsp->plug());
        QVERIFY(identified.wait(IdentifyBoundMs));
        QVERIFY(status.waitFor(HubStatus::ModelInfo, 10000));
        QCOMPARE(DeviceSysData::modelIndex(), 1);
    }

private slots:
    void initTestCase()
    {
        if (!HidrawTestbed::available())
            QSKIP("not running under umockdev's preload (umockdev-wrapper)");
        QVERIFY(sockets.isValid());
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
        // No firmware news: the panel shows as soon as the answer is in.
        sim.setRules({QJsonObject{{"path", "/api/v3/machine/pcFirmwareInfo"}, {"json", QJsonObject()}}});
        QVERIFY(sim.writeFile(QStringLiteral("fw.bin"), mcuFile108()));
        LinkTimings::answerLimitMs = AnswerLimitMs;
        LinkTimings::writeLimitMs = WriteLimitMs;
        LinkTimings::tagRetryMs = TagRetryMs;
        LinkTimings::reconnectMs = ReconnectMs;
        LinkTimings::restartPauseMs = RestartPauseMs;
        ModelList = {ModelEntry::fromCatalogue(QJsonObject{{"macName", "M-ONE"}, {"mcuVersion", "ONE10000"}}),
                     ModelEntry::fromCatalogue(QJsonObject{{"macName", "M-TWO"}, {"mcuVersion", "TWO20000"}})};
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false")); // a line per frame
    }

    void init()
    {
        bed = std::make_unique<HidrawTestbed>();
        DeviceSysData::clear();
        HID_UsbTool::currentDevicePath.clear();
        status.current = -1;
        status.forget();
        LinkTimings::reconnectMs = ReconnectMs;
    }

    void cleanup()
    {
        watcher.reset();
        detection.reset();
        firmware.reset();
        if (link)
            link->end();
        link.reset();
        activity.reset();
        HID_UsbTool::closeDevice();
        bed.reset();
        dsps.clear();
        p_Frame_Start_Tag = frameStartTagList.first();
    }

    // Arrivals and removals around an identification each end in their status, with nothing left
    // running, and the next DSP plugged in is identified.
    void hotplug_data()
    {
        QTest::addColumn<DspProtocolConfig>("config");
        QTest::addColumn<bool>("unplugWhenShown");
        QTest::addColumn<int>("expected");
        QTest::newRow("arrival identified") << modelTwo() << false << int(HubStatus::ModelInfo);
        QTest::newRow("removal while idle") << modelTwo() << true << int(HubStatus::NoDevice);
        DspProtocolConfig firstRequest = modelTwo();
        firstRequest.unplugAtRequest = 1;
        QTest::newRow("removal during the identification") << firstRequest << false << int(HubStatus::NoDevice);
        DspProtocolConfig beforeSerial = modelTwo();
        beforeSerial.startTag = 0xFF;
        beforeSerial.unplugAtRequest = 2;
        QTest::newRow("removal between the version and the serial answer") << beforeSerial << false
                                                                           << int(HubStatus::NoDevice);
    }
    void hotplug()
    {
        QFETCH(DspProtocolConfig, config);
        QFETCH(bool, unplugWhenShown);
        QFETCH(int, expected);
        QString node;
        QString nextNode;
        VirtualDsp *dsp = addDsp(QStringLiteral("a"), std::make_shared<DspProtocolHandler>(config), &node);
        VirtualDsp *next = addDsp(QStringLiteral("z"), std::make_shared<DspProtocolHandler>(modelTwo()), &nextNode);
        startHub();
        if (QTest::currentTestFailed())
            return;

        QVERIFY(dsp->plug());
        if (unplugWhenShown) {
            QVERIFY(status.waitFor(HubStatus::ModelInfo, IdentifyBoundMs + 5000));
            status.forget();
            dsp->unplug();
        }
        QVERIFY2(status.waitFor(expected, IdentifyBoundMs + 5000), qPrintable(QString::number(status.current)));
        if (expected == HubStatus::ModelInfo) {
            QCOMPARE(DeviceSysData::modelIndex(), 1);
            QCOMPARE(HID_UsbTool::currentDevicePath, node);
            QCOMPARE(firmware->target().path, node);
            QCOMPARE(firmware->target().usbSerial, QStringLiteral("ZX0001"));
        } else {
            QVERIFY(bed->waitForPresence(node, false, 5000));
        }
        verifyIdle();
        if (expected != HubStatus::ModelInfo) {
            plugAndIdentify(next);
            QCOMPARE(HID_UsbTool::currentDevicePath, nextNode);
            verifyIdle();
        }
    }

    // A write broken off by an unplug ends in status 22 with its retry, which writes the device once
    // it is back. A device that comes back from its restart at another node is followed when it can
    // only be the one written: at its USB port, or elsewhere by a serial number no other DSP has;
    // otherwise the write ends the same way, and nothing goes into another device, nor into another
    // DSP the system hands the old node to.
    void firmwareWrite_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("completes");
        QTest::newRow("unplug during the write") << int(UnplugDuringWrite) << false;
        QTest::newRow("back at another node") << int(BackAtAnotherNode) << true;
        QTest::newRow("back at another node of its port") << int(BackAtAnotherNodeOfItsPort) << true;
        QTest::newRow("another DSP at the node") << int(AnotherDspAtTheNode) << false;
        QTest::newRow("another DSP in update mode at the node") << int(AnotherDspInUpdateModeAtTheNode) << false;
        QTest::newRow("back at another node, no serial number") << int(BackWithoutSerial) << false;
        QTest::newRow("back at another node beside another DSP") << int(BackBesideAnotherDsp) << false;
    }
    void firmwareWrite()
    {
        QFETCH(int, fault);
        QFETCH(bool, completes);
        LinkTimings::reconnectMs = 400;
        DspFirmwareUpdateConfig config = modelTwoUpdate();
        if (fault == UnplugDuringWrite)
            config.unplugAtFrame = 2; // the first frame after the restart into the update mode
        HidrawTestbed::Identity identity;
        if (fault == BackWithoutSerial)
            identity.serial.clear();
        auto handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        QString node;
        VirtualDsp *dsp = addDsp(QStringLiteral("a"), handler, &node, identity);
        const bool replaced = fault == AnotherDspAtTheNode || fault == AnotherDspInUpdateModeAtTheNode;
        QString movedNode;
        if (fault == BackAtAnotherNodeOfItsPort)
            movedNode = bed->moveOnReturn(node, HidrawTestbed::SamePort);
        else if (fault != UnplugDuringWrite && !replaced)
            movedNode = bed->moveOnReturn(node);
        // Another DSP: of the same serial number, plugged in while the written one restarts; or of
        // another model, which the system hands the written one's node to while that one is away.
        QString otherNode;
        DspFirmwareUpdateConfig otherConfig = modelTwoUpdate();
        if (replaced) {
            otherConfig.normal.version = QByteArrayLiteral("ONE10000-01");
            otherConfig.startInUpdateMode = fault == AnotherDspInUpdateModeAtTheNode;
        }
        auto otherHandler = std::make_shared<DspFirmwareUpdateHandler>(otherConfig);
        VirtualDsp *other = nullptr;
        if (replaced) {
            dsps.push_back(std::make_unique<VirtualDsp>(sockets.path(), QStringLiteral("b")));
            other = dsps.back().get();
            other->setHandler(otherHandler);
            HidrawTestbed::Identity otherIdentity;
            otherIdentity.serial = QStringLiteral("ZX0002");
            QVERIFY(bed->replaceOnReturn(node, *other, otherIdentity));
            QVERIFY(other->plug()); // its socket is there; it arrives at the node once the written one left
        } else {
            other = addDsp(QStringLiteral("b"), otherHandler, &otherNode);
        }
        startHub();
        if (QTest::currentTestFailed())
            return;
        plugAndIdentify(dsp);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(firmware->target().usbSerial, identity.serial);
        if (fault == BackBesideAnotherDsp) {
            connect(watcher.get(), &DeviceWatcher::deviceRemoved, this, [&](const QString &path) {
                if (path == node && activity->is(HubActivity::WritingFirmware) && !other->isPlugged())
                    QVERIFY(other->plug());
            });
        }

        QSignalSpy finished(firmware.get(), &FirmwareFlow::finished);
        QSignalSpy failed(firmware.get(), &FirmwareFlow::failed);
        status.forget();
        QVERIFY(firmware->offer(QStringLiteral("M-TWO")));
        QVERIFY(firmware->accept(sim.baseUrl() + QStringLiteral("files/fw.bin")));
        QVERIFY(status.waitFor(HubStatus::FirmwareUpdating, 10000));

        if (completes) {
            QVERIFY(finished.wait(30000));
            QCOMPARE(failed.count(), 0);
            QCOMPARE(handler->record().verifyAgainst(mcuFile108()), QStringList());
            QVERIFY(handler->record().completed);
            QCOMPARE(firmware->target().path, movedNode);
            QCOMPARE(bed->arrivals(node), 1); // the old node never came back
            verifyNewFirmwareIdentified(movedNode);
            QCOMPARE(bed->arrivals(movedNode), 2); // in update mode, then with the new firmware
            return;
        }
        QVERIFY(failed.wait(30000));
        QVERIFY(status.waitFor(HubStatus::FirmwareUpdateFailed, 0));
        QVERIFY(firmware->retryOffered());
        QVERIFY(!handler->record().completed);
        QCOMPARE(otherHandler->record().burstReports, 0);
        QCOMPARE(otherHandler->record().commands, QList<int>());
        // Nothing went into the device after its restart.
        if (fault != UnplugDuringWrite)
            QCOMPARE(handler->record().commands, QList<int>{0x36});
        verifyIdle();
        if (fault != UnplugDuringWrite)
            return;

        // Plugged in again, the device is identified as usual and takes the same update from the retry.
        plugAndIdentify(dsp);
        if (QTest::currentTestFailed())
            return;
        status.forget();
        QVERIFY(firmware->retry());
        QVERIFY(finished.wait(30000));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(handler->record().attempts, 2);
        QCOMPARE(handler->record().verifyAgainst(mcuFile108()), QStringList());
        QVERIFY(handler->record().completed);
        verifyNewFirmwareIdentified(node);
    }

private:
    // Back with its new firmware, the device is identified again where it is, and nothing else runs.
    void verifyNewFirmwareIdentified(const QString &node)
    {
        QVERIFY(status.waitFor(HubStatus::ModelInfo, 30000));
        QCOMPARE(DeviceSysData::firmwareVersion(), QStringLiteral("TWO20000-02"));
        QCOMPARE(HID_UsbTool::currentDevicePath, node);
        verifyIdle();
    }
};

// The frame dumps of a firmware write are far more than the default warning limit.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    HidrawHotplugTest test;
    QStringList arguments = app.arguments();
    arguments << QStringLiteral("-maxwarnings") << QStringLiteral("0");
    return QTest::qExec(&test, arguments);
}

#include "tst_hidrawhotplug.moc"
