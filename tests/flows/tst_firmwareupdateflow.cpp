// The firmware update flow on its own, without a window: a virtual DSP in update mode, the vendor
// simulator serving the file, and only what the window does for the flow (detection lets go of the
// link when asked, a lost link is reported back).

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWatcher.h"
#include "DeviceWriteClaim.h"
#include "DspFirmwareUpdateHandler.h"
#include "FirmwareFlow.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "HubActivity.h"
#include "LinkSession.h"
#include "LinkTimings.h"
#include "VirtualDsp.h"
#include "WriteHistory.h"
#include "common/ForeignWriteClaim.h"
#include "common/TestFirmware.h"
#include "common/VendorSimProcess.h"
#include "modellist.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class FirmwareUpdateFlowTest : public QObject
{
    Q_OBJECT
    enum Fault { NoFault, UnplugDuringFetch, ClaimedElsewhere };
    // What stands at the device's place when it comes back from a restart.
    enum Return {
        SameNode,
        OtherNodeSamePort,
        OtherPortSameSerial,
        OtherModelInNormalMode,
        OtherModelInUpdateMode,
        OtherDspAtTheSamePort,
        NoSerialOtherNodeAndPort,
        FinalRestartAtOtherNode,
        UnpluggedAfterItCameBack,
        AnotherAtItsPortAfterAnUnplug,
    };

    QTemporaryDir deviceDir;
    VendorSimProcess sim;
    std::unique_ptr<VirtualDsp> device;
    std::shared_ptr<DspFirmwareUpdateHandler> handler;
    std::unique_ptr<HubActivity> activity;
    std::unique_ptr<LinkSession> link;
    std::unique_ptr<FirmwareFlow> flow;

    std::unique_ptr<VirtualDsp> other;
    std::shared_ptr<DspFirmwareUpdateHandler> otherHandler;

    static DspFirmwareUpdateConfig twoConfig()
    {
        DspFirmwareUpdateConfig config;
        config.normal.version = QByteArrayLiteral("TWO20000-01");
        config.newVersion = QByteArrayLiteral("TWO20000-02");
        config.restartOffMs = 300;
        config.requiredRestartPauseMs = LinkTimings::restartPauseMs;
        return config;
    }

    void plugDevice(const DspFirmwareUpdateConfig &config = twoConfig(), const QString &serial = QStringLiteral("SN-A"))
    {
        device = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("dsp"));
        device->setUsbIdentity(QStringLiteral("1-1"), serial);
        handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device->setHandler(handler);
        QVERIFY(device->plug());
    }

    // Another DSP (model M-ONE) with its own port and serial, plugged under label when asked.
    void prepareOther(const QString &label, const QString &port, const QString &serial, bool inUpdateMode)
    {
        DspFirmwareUpdateConfig config;
        config.normal.version = QByteArrayLiteral("ONE10000-01");
        config.newVersion = QByteArrayLiteral("ONE10000-02");
        config.startInUpdateMode = inUpdateMode;
        config.requiredRestartPauseMs = LinkTimings::restartPauseMs;
        other = std::make_unique<VirtualDsp>(deviceDir.path(), label);
        other->setUsbIdentity(port, serial);
        otherHandler = std::make_shared<DspFirmwareUpdateHandler>(config);
        other->setHandler(otherHandler);
    }

    // The window's part: detection lets go of its link when the flow asks.
    void openFlow()
    {
        activity = std::make_unique<HubActivity>();
        link = std::make_unique<LinkSession>();
        flow = std::make_unique<FirmwareFlow>(*link, *activity);
        connect(flow.get(), &FirmwareFlow::unlinkRequested, flow.get(), [this] {
            if (link->isActive())
                link->end();
        });
        connect(HID_UsbTool::deviceWatcher(), &DeviceWatcher::deviceRemoved, flow.get(), &FirmwareFlow::deviceRemoved);
        connect(HID_UsbTool::deviceWatcher(), &DeviceWatcher::deviceArrived, flow.get(), &FirmwareFlow::deviceArrived);
    }

    // Detection as the window runs it: the device identified, its path and start tag the target.
    void identify()
    {
        HID_UsbTool::currentDevicePath = device->path();
        HID_UsbTool::deviceIndex = 0;
        p_Frame_Start_Tag = frameStartTagList.first();
        QVERIFY(HID_UsbTool::connectDevice());
        QSignalSpy identified(link.get(), &LinkSession::identified);
        DataCommunication *worker = link->begin(p_Frame_Start_Tag);
        worker->startIdentify();
        worker->start();
        QVERIFY(identified.wait(15000));
        QVERIFY(DeviceSysData::modelMatched());
        flow->rememberTarget();
        link->end();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(deviceDir.isValid());
        qputenv("ZORIX_VIRTUAL_HID_DIR", deviceDir.path().toUtf8());
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        sim.exportEnvironment();
        HID_UsbTool::registerDeviceNotify();
        QVERIFY(HID_UsbTool::deviceWatcher());
        // The device restarts within a fraction of this.
        LinkTimings::restartPauseMs = 1500;
        ModelList = {ModelEntry::fromCatalogue(QJsonObject{{"macName", "M-TWO"}, {"mcuVersion", "TWO20000"}}),
                     ModelEntry::fromCatalogue(QJsonObject{{"macName", "M-ONE"}, {"mcuVersion", "ONE10000"}})};
        QVERIFY(sim.writeFile(QStringLiteral("fw.bin"), mcuFile108()));
    }

    void cleanup()
    {
        flow.reset();
        link.reset();
        activity.reset();
        device.reset();
        handler.reset();
        other.reset();
        otherHandler.reset();
        sim.clearRules();
    }

    // The update ends written and verified, or, when the device cannot be the one confirmed and
    // kept for the write, with nothing written and a retry offered. Either way the flow lets go of
    // the activity, firmware mode and its claim on the device.
    void update_data()
    {
        QTest::addColumn<int>("fault");
        QTest::newRow("completes") << int(NoFault);
        QTest::newRow("unplug during the fetch") << int(UnplugDuringFetch);
        QTest::newRow("device written by another process") << int(ClaimedElsewhere);
    }
    void update()
    {
        QFETCH(int, fault);
        plugDevice();
        openFlow();
        identify();
        if (QTest::currentTestFailed())
            return;

        ForeignWriteClaim writer;
        if (fault == ClaimedElsewhere)
            QVERIFY(writer.start(device->path()));
        auto unplugger = std::make_unique<QObject>();
        if (fault == UnplugDuringFetch) {
            sim.setRules({QJsonObject{{"path", "/files/fw.bin"}, {"file", "fw.bin"}, {"delay_ms", 3000}}});
            connect(activity.get(), &HubActivity::changed, unplugger.get(), [this](HubActivity::Activity now) {
                if (now == HubActivity::FetchingFirmware)
                    QTimer::singleShot(300, flow.get(), [this] { device->unplug(); });
            });
        }
        sim.clearRequests();
        const int writesBefore = WriteHistory::writes().size();
        QSignalSpy finished(flow.get(), &FirmwareFlow::finished);
        QSignalSpy failed(flow.get(), &FirmwareFlow::failed);
        QSignalSpy progress(flow.get(), &FirmwareFlow::progressChanged);
        // While the device is written, the history already has the write, unfinished: a hub killed
        // now leaves it so.
        bool unfinishedWhileWriting = false;
        QObject watch;
        connect(flow.get(), &FirmwareFlow::progressChanged, &watch, [&] {
            const QList<QJsonObject> writes = WriteHistory::writes();
            if (!unfinishedWhileWriting && activity->is(HubActivity::WritingFirmware))
                unfinishedWhileWriting = writes.size() == writesBefore + 1 && !writes.last().value(QStringLiteral("finished")).toBool();
        });
        // Offered for the identified device, accepted while it is still the one attached.
        QVERIFY(flow->offer(QStringLiteral("M-TWO")));
        QVERIFY(activity->is(HubActivity::FirmwareOffered));
        QVERIFY(flow->accept(sim.baseUrl() + QStringLiteral("files/fw.bin")));

        if (fault == NoFault) {
            QVERIFY(finished.wait(60000));
            QVERIFY(flow->completed());
            QCOMPARE(failed.count(), 0);
            QVERIFY(!progress.isEmpty());
            QCOMPARE(progress.last().at(0).toInt(), FirmwareJob::totalSteps.load());
            const DspFirmwareRecord record = handler->record();
            QVERIFY(record.completed);
            QCOMPARE(record.verifyAgainst(mcuFile108()), QStringList());
            QVERIFY(!flow->retryOffered());
            // The workshop's write history has the hub's write, begun and then ended.
            QVERIFY(unfinishedWhileWriting);
            QCOMPARE(WriteHistory::writes().size(), writesBefore + 1);
            const QJsonObject written = WriteHistory::writes().last();
            QCOMPARE(written.value(QStringLiteral("program")).toString(), QStringLiteral("hub"));
            QCOMPARE(written.value(QStringLiteral("ok")).toBool(), true);
            QCOMPARE(written.value(QStringLiteral("finished")).toBool(), true);
            QCOMPARE(written.value(QStringLiteral("devicePath")).toString(), device->path());
            QCOMPARE(written.value(QStringLiteral("fileSha256")).toString(),
                     QString::fromLatin1(QCryptographicHash::hash(mcuFile108(), QCryptographicHash::Sha256).toHex()));
        } else {
            QVERIFY(failed.count() == 1 || failed.wait(30000));
            QCOMPARE(failed.count(), 1);
            QVERIFY(flow->retryOffered());
            QVERIFY(!flow->completed());
            QCOMPARE(handler->record().burstReports, 0);
            QCOMPARE(WriteHistory::writes().size(), writesBefore); // nothing was written
        }
        if (fault == ClaimedElsewhere)
            QVERIFY2(sim.requestsTo(QStringLiteral("/files/fw.bin")).isEmpty(), "refused before the fetch");
        QVERIFY(activity->is(HubActivity::Idle));
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
        QVERIFY(!HID_UsbTool::linkActive);
        QVERIFY(!link->isActive());
        if (fault != ClaimedElsewhere)
            QVERIFY2(DeviceWriteClaim(device->path()).isHeld(), "the flow has let go of its claim");

        if (fault == UnplugDuringFetch) {
            // Plugged in again at its port, it answers as the DSP confirmed: the retry writes it.
            unplugger.reset();
            QVERIFY(device->plug());
            QVERIFY(flow->retry());
            QVERIFY(finished.wait(60000));
            QCOMPARE(handler->record().verifyAgainst(mcuFile108()), QStringList());
        }
    }

    // The write follows its own DSP through every restart: back at its node, at another node of its
    // port, at another port by its USB serial number. Whatever else stands there then (another DSP
    // in normal or update mode, one at the same port, one without a serial at another port, the
    // device unplugged once it was back) gets no frame; the write ends failed, the history says so
    // with the version unknown, the claim goes, and a retry writes only into the DSP it was for.
    void restarts_data()
    {
        QTest::addColumn<int>("scene");
        QTest::addColumn<bool>("written");
        QTest::newRow("back at the same node") << int(SameNode) << true;
        QTest::newRow("back at another node of its port") << int(OtherNodeSamePort) << true;
        QTest::newRow("back at another port, same serial") << int(OtherPortSameSerial) << true;
        QTest::newRow("final restart at another node") << int(FinalRestartAtOtherNode) << true;
        QTest::newRow("another model at the node, normal mode") << int(OtherModelInNormalMode) << false;
        QTest::newRow("another model at the node, update mode") << int(OtherModelInUpdateMode) << false;
        QTest::newRow("another DSP at the same port") << int(OtherDspAtTheSamePort) << false;
        QTest::newRow("no serial, another node and port") << int(NoSerialOtherNodeAndPort) << false;
        QTest::newRow("unplugged after it came back") << int(UnpluggedAfterItCameBack) << false;
        QTest::newRow("another DSP at its port after an unplug, no serial") << int(AnotherAtItsPortAfterAnUnplug) << false;
    }
    void restarts()
    {
        QFETCH(int, scene);
        QFETCH(bool, written);
        DspFirmwareUpdateConfig config = twoConfig();
        const bool staysAway = scene == OtherModelInNormalMode || scene == OtherModelInUpdateMode
                               || scene == OtherDspAtTheSamePort;
        if (staysAway)
            config.restartOffMs = 600000; // takes the burst and 0x36, and stays away
        const bool unplugged = scene == UnpluggedAfterItCameBack || scene == AnotherAtItsPortAfterAnUnplug;
        if (unplugged)
            config.restartOffMs = 100; // back well within the pause
        const bool noSerial = scene == NoSerialOtherNodeAndPort || scene == AnotherAtItsPortAfterAnUnplug;
        plugDevice(config, noSerial ? QString() : QStringLiteral("SN-A"));
        openFlow();
        identify();
        if (QTest::currentTestFailed())
            return;
        const QString firstPath = device->path();
        switch (scene) {
        case OtherNodeSamePort:
            device->setReturnLabel(QStringLiteral("dsp-moved"));
            break;
        case OtherPortSameSerial:
            device->setReturnLabel(QStringLiteral("dsp-elsewhere"));
            device->setUsbIdentity(QStringLiteral("2-4"), QStringLiteral("SN-A"));
            break;
        case NoSerialOtherNodeAndPort:
            device->setReturnLabel(QStringLiteral("dsp-elsewhere"));
            device->setUsbIdentity(QStringLiteral("2-4"), QString());
            break;
        case OtherModelInNormalMode:
        case OtherModelInUpdateMode:
            prepareOther(QStringLiteral("dsp"), QStringLiteral("3-1"), QStringLiteral("SN-B"), scene == OtherModelInUpdateMode);
            break;
        case OtherDspAtTheSamePort:
            prepareOther(QStringLiteral("dsp"), QStringLiteral("1-1"), QStringLiteral("SN-B"), true);
            break;
        default:
            break;
        }
        QObject watch;
        // The other DSP takes the node as soon as the written one has left it.
        if (other) {
            connect(HID_UsbTool::deviceWatcher(), &DeviceWatcher::deviceRemoved, &watch, [&](const QString &path) {
                if (path == firstPath && !other->isPlugged())
                    QVERIFY2(other->plug(), qPrintable(other->errorString()));
            });
        }
        if (scene == FinalRestartAtOtherNode)
            connect(flow.get(), &FirmwareFlow::writeConfirmed, &watch, [&] { device->setReturnLabel(QStringLiteral("dsp-final")); });
        if (unplugged) {
            // Back from the restart into update mode, then pulled before the writer goes on.
            connect(HID_UsbTool::deviceWatcher(), &DeviceWatcher::deviceArrived, &watch, [&](const QString &path) {
                if (path == firstPath && activity->is(HubActivity::WritingFirmware))
                    device->unplug();
            });
        }

        const int writesBefore = WriteHistory::writes().size();
        QSignalSpy finished(flow.get(), &FirmwareFlow::finished);
        QSignalSpy failed(flow.get(), &FirmwareFlow::failed);
        QVERIFY(flow->offer(QStringLiteral("M-TWO")));
        QVERIFY(flow->accept(sim.baseUrl() + QStringLiteral("files/fw.bin")));
        QVERIFY(written ? finished.wait(60000) : failed.wait(60000));
        QCOMPARE(flow->completed(), written);

        const QJsonObject history = WriteHistory::writes().value(writesBefore);
        QCOMPARE(WriteHistory::writes().size(), writesBefore + 1);
        QCOMPARE(history.value(QStringLiteral("ok")).toBool(), written);
        QCOMPARE(history.value(QStringLiteral("finished")).toBool(), true);
        if (written) {
            QCOMPARE(handler->record().verifyAgainst(mcuFile108()), QStringList());
            QCOMPARE(history.value(QStringLiteral("versionAfter")).toString(), QStringLiteral("TWO20000-02"));
            QCOMPARE(flow->target().path, device->path());
        } else {
            // Nothing beyond the burst and the enter-update frame went into the written DSP, and
            // nothing at all into the other one.
            QCOMPARE(handler->record().commands, QList<int>{0x36});
            QVERIFY(history.value(QStringLiteral("versionAfter")).isNull());
            QVERIFY(flow->retryOffered());
        }
        if (other) {
            QVERIFY(other->isPlugged());
            QCOMPARE(otherHandler->record().burstReports, 0);
            QCOMPARE(otherHandler->record().commands, QList<int>());
        }
        QVERIFY(activity->is(HubActivity::Idle));
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
        QVERIFY(!HID_UsbTool::linkActive);
        QVERIFY2(DeviceWriteClaim(device->path()).isHeld(), "the write has let go of its claim");
        if (written)
            return;

        // Retry: never into the DSP that stands in the written one's place; into the written one
        // once it is back where it belongs.
        if (other) {
            QVERIFY(!flow->retry());
            QCOMPARE(otherHandler->record().burstReports, 0);
        } else if (scene == NoSerialOtherNodeAndPort) {
            QVERIFY(!flow->retry()); // nothing says the device at the other port is the one written
            QCOMPARE(handler->record().commands, QList<int>{0x36});
        } else if (unplugged) {
            QObject::disconnect(HID_UsbTool::deviceWatcher(), nullptr, &watch, nullptr);
            if (scene == AnotherAtItsPortAfterAnUnplug) {
                // Found at its port, but the write's own check hears another model: refused, and why.
                prepareOther(QStringLiteral("dsp"), QStringLiteral("1-1"), QString(), false);
                QVERIFY(other->plug());
                failed.clear();
                QVERIFY(flow->retry());
                QVERIFY(failed.wait(30000));
                QVERIFY(!flow->failureReason().isEmpty());
                QCOMPARE(otherHandler->record().burstReports, 0);
                QCOMPARE(otherHandler->record().commands, QList<int>());
                QSignalSpy removed(HID_UsbTool::deviceWatcher(), &DeviceWatcher::deviceRemoved);
                other->unplug();
                QVERIFY(removed.wait(10000));
            }
            QVERIFY(device->plug()); // back at its port, still in its update mode
            QVERIFY(flow->retry());
            QVERIFY(finished.wait(60000));
            QCOMPARE(handler->record().verifyAgainst(mcuFile108()), QStringList());
            QCOMPARE(WriteHistory::writes().last().value(QStringLiteral("versionAfter")).toString(),
                     QStringLiteral("TWO20000-02"));
        }
    }

    // The prompt is bound to the device it was offered for: accepted after that device went (its
    // removal not yet reported), or offered for another model, nothing begins and nothing is fetched.
    void promptBoundToItsDevice()
    {
        plugDevice();
        openFlow();
        identify();
        if (QTest::currentTestFailed())
            return;
        sim.clearRequests();
        QVERIFY(!flow->offer(QStringLiteral("M-ONE")));
        QVERIFY(activity->is(HubActivity::Idle));

        QVERIFY(flow->offer(QStringLiteral("M-TWO")));
        QCOMPARE(flow->offeredDevice().version, QStringLiteral("TWO20000-01"));
        QVERIFY(!activity->begin(HubActivity::Identifying)); // no detection while the prompt is open
        device->unplug();
        QVERIFY(!flow->accept(sim.baseUrl() + QStringLiteral("files/fw.bin")));
        QVERIFY(activity->is(HubActivity::Idle));
        QVERIFY(!flow->retryOffered());
        QCOMPARE(FirmwareJob::firmwareMode.load(), 0);
        QVERIFY(sim.requestsTo(QStringLiteral("/files/fw.bin")).isEmpty());
        QCOMPARE(handler->record().burstReports, 0);
    }
};

// The frame dumps of a firmware write are far more than the default warning limit.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    FirmwareUpdateFlowTest test;
    QStringList arguments = app.arguments();
    arguments << QStringLiteral("-maxwarnings") << QStringLiteral("0");
    return QTest::qExec(&test, arguments);
}

#include "tst_firmwareupdateflow.moc"
