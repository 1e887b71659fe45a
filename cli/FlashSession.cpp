#include "FlashSession.h"

#include "BufDataProce.h"
#include "CliText.h"
#include "DataCommunication.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "LinkSession.h"

#include <QEventLoop>
#include <QTimer>

DeviceReport FlashSession::write(const DeviceReport &before, const Progress &progress)
{
    DeviceReport after = before;
    // The identification has just let go of the device.
    if (!DeviceProbe::open(before.path, DeviceProbe::ReleaseGraceMs)) {
        after.exit = HID_UsbTool::openFailure == HidOpenFailure::Held ? ExitDeviceHeld : ExitNoDevice;
        after.held = after.exit == ExitDeviceHeld;
        after.error = CliText::text(after.held ? CliText::DeviceHeld : CliText::DeviceNotAttached).arg(before.path);
        return after;
    }
    // Frames start the way this device answered its identification.
    p_Frame_Start_Tag = static_cast<unsigned char>(before.startTag);
    DataCommunication::setFrameStartBytes();
    FirmwareJob::firmwareMode = 1;

    bool finished = false;
    bool reopenFailed = false;
    bool reopenHeld = false;
    LinkSession link;
    QEventLoop loop;
    DataCommunication *worker = link.begin();
    QObject::connect(worker, &DataCommunication::submitPersent, &loop, [&](int done) {
        if (progress)
            progress(done, FirmwareJob::totalSteps);
    });
    // The worker stands still until the restarted device has been reopened under its path.
    QObject::connect(worker, &DataCommunication::ReOpenUSB, link.callGate(), [&] {
        if (link.isEnding())
            return;
        // A device slower to come back than the pause is given a little longer.
        HID_UsbTool::currentDevicePath = before.path;
        if (DeviceProbe::waitForListed(before.path, true, ReopenGraceMs) && HID_UsbTool::openDevice())
            return;
        reopenFailed = true;
        reopenHeld = HID_UsbTool::openFailure == HidOpenFailure::Held;
        if (DataCommunication *blocked = link.worker())
            blocked->stopWorker();
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
    }, Qt::BlockingQueuedConnection);
    QObject::connect(worker, &DataCommunication::closeUpDateHex, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&link, &LinkSession::lost, &loop, [&] {
        if (!finished)
            loop.quit();
    });
    worker->start();
    loop.exec();
    link.end();
    FirmwareJob::firmwareMode = 0;

    if (!finished) {
        after.exit = ExitWriteFailed;
        // Taken by another program while it restarted: the write is cut short all the same.
        const CliText::Message why = reopenHeld ? CliText::DeviceHeld : reopenFailed ? CliText::Reopen : CliText::WriteLost;
        after.error = CliText::text(why).arg(before.path);
        return after;
    }
    // The device restarts with its new firmware (goes away, comes back) and is identified again.
    DeviceProbe::waitForListed(before.path, false, GoAwayMs);
    if (!DeviceProbe::waitForListed(before.path, true, ComeBackMs)) {
        after.exit = ExitWriteFailed;
        after.error = CliText::text(CliText::NotBack).arg(before.path);
        return after;
    }
    DeviceReport identified = DeviceProbe::identify(before.path, before.startTag);
    if (identified.exit != ExitOk) {
        identified.exit = ExitWriteFailed;
        identified.error = CliText::text(CliText::NotBack).arg(before.path);
    }
    return identified;
}
