// The firmware update flow on its own, without a window: a virtual DSP in update mode, the vendor
// simulator serving the file, and only what the window does for the flow (detection lets go of the
// link when asked, a lost link is reported back).

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWatcher.h"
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

    QTemporaryDir deviceDir;
    VendorSimProcess sim;
    std::unique_ptr<VirtualDsp> device;
    std::shared_ptr<DspFirmwareUpdateHandler> handler;
    std::unique_ptr<HubActivity> activity;
    std::unique_ptr<LinkSession> link;
    std::unique_ptr<FirmwareFlow> flow;

    void plugDevice()
    {
        DspFirmwareUpdateConfig config;
        config.normal.version = QByteArrayLiteral("TWO20000-01");
        config.newVersion = QByteArrayLiteral("TWO20000-02");
        config.restartOffMs = 300;
        config.requiredRestartPauseMs = LinkTimings::restartPauseMs;
        device = std::make_unique<VirtualDsp>(deviceDir.path(), QStringLiteral("dsp"));
        handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device->setHandler(handler);
        QVERIFY(device->plug());
    }

    // The window's part: detection lets go of the link, and a lost link is the flow's to judge.
    void openFlow()
    {
        activity = std::make_unique<HubActivity>();
        link = std::make_unique<LinkSession>();
        flow = std::make_unique<FirmwareFlow>(*link, *activity);
        const auto unlink = [this] {
            if (HID_UsbTool::linkActive)
                link->end();
            flow->linkLost();
        };
        connect(flow.get(), &FirmwareFlow::unlinkRequested, flow.get(), unlink);
        connect(link.get(), &LinkSession::lost, flow.get(), unlink);
        connect(HID_UsbTool::deviceWatcher(), &DeviceWatcher::deviceRemoved, flow.get(), &FirmwareFlow::deviceRemoved);
    }

    // Detection as the window runs it: the device identified, its path and start tag the target.
    void identify()
    {
        HID_UsbTool::currentDevicePath = device->path();
        HID_UsbTool::deviceIndex = 0;
        p_Frame_Start_Tag = frameStartTagList.first();
        QVERIFY(HID_UsbTool::connectDevice());
        QSignalSpy identified(link.get(), &LinkSession::identified);
        DataCommunication *worker = link->begin();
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
        ModelList = {ModelEntry::fromCatalogue(QJsonObject{{"macName", "M-TWO"}, {"mcuVersion", "TWO20000"}})};
        QVERIFY(sim.writeFile(QStringLiteral("fw.bin"), mcuFile108()));
    }

    void cleanup()
    {
        flow.reset();
        link.reset();
        activity.reset();
        device.reset();
        handler.reset();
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
        if (fault == UnplugDuringFetch) {
            sim.setRules({QJsonObject{{"path", "/files/fw.bin"}, {"file", "fw.bin"}, {"delay_ms", 3000}}});
            connect(activity.get(), &HubActivity::changed, flow.get(), [this](HubActivity::Activity now) {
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
            // Plugged in again, whatever comes back is identified first: no retry into it.
            QVERIFY(device->plug());
            QVERIFY(!flow->retry());
            QCOMPARE(handler->record().burstReports, 0);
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
