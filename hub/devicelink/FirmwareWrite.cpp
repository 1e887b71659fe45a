#include "FirmwareWrite.h"

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWriteClaim.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "LinkTimings.h"
#include "modellist.h"

#include <QDebug>

namespace {

QList<HidInterfaceInfo> ourDevices()
{
    return HidBackend::list(HID_UsbTool::VendorId, HID_UsbTool::ProductId, HID_UsbTool::ReleaseNumber);
}

} // namespace

FirmwareWrite::FirmwareWrite(const DeviceIdentity &device, std::unique_ptr<DeviceWriteClaim> heldClaim, QObject *parent)
    : QObject(parent)
    , target(device)
    , claim(std::move(heldClaim))
{
    qRegisterMetaType<FirmwareWrite::Result>();
    poll.setInterval(PollMs);
    connect(&poll, &QTimer::timeout, this, [this] {
        waitedMs += PollMs;
        runPoll();
    });
    connect(&link, &LinkSession::identified, this, [this] {
        if (identifyDone)
            std::exchange(identifyDone, nullptr)(true);
    });
    connect(&link, &LinkSession::lost, this, [this] {
        if (identifyDone) {
            std::exchange(identifyDone, nullptr)(false);
        } else if (phase == Phase::Writing) {
            qDebug() << "[firmware write] the device stopped answering" << target.path;
            finish(Outcome::Lost);
        }
    });
}

FirmwareWrite::~FirmwareWrite()
{
    poll.stop();
    link.end();
    FirmwareJob::firmwareMode = 0;
}

QString FirmwareWrite::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Written: return QStringLiteral("written");
    case Outcome::NotReidentified: return QStringLiteral("not re-identified");
    case Outcome::Lost: return QStringLiteral("lost");
    case Outcome::Replaced: return QStringLiteral("another device");
    case Outcome::NotFound: return QStringLiteral("device not found");
    case Outcome::Held: return QStringLiteral("held");
    }
    return QString();
}

void FirmwareWrite::runPoll()
{
    // A step may replace itself (or end the wait): it runs from a copy.
    if (const std::function<void()> step = onPoll)
        step();
}

HidInterfaceInfo FirmwareWrite::returned() const
{
    return target.returnedAmong(ourDevices());
}

void FirmwareWrite::start()
{
    if (phase != Phase::Idle)
        return;
    if (!claim || !claim->isHeld()) {
        finish(Outcome::Held);
        return;
    }
    phase = Phase::Checking;
    const QList<HidInterfaceInfo> listed = ourDevices();
    const HidInterfaceInfo found = target.returnedAmong(listed);
    if (found.path.isEmpty()) {
        qDebug() << "[firmware write] the device is not attached" << target.path << target.port << target.usbSerial;
        finish(Outcome::NotFound);
        return;
    }
    target.movedTo(found);
    // Whether its serial can find it at another port is decided now, while all are attached.
    target.noteSharedSerial(listed);
    claim->movedTo(found.path);
    const QString path = found.path;
    // Whatever the device was asked before, it must answer as the DSP it was identified as (or not
    // at all: a device whose earlier write broke off may wait in its update mode).
    openThen(path, LinkTimings::ReleaseGraceMs, [this](bool opened) {
        if (!opened) {
            finish(HID_UsbTool::openFailure == HidOpenFailure::Held ? Outcome::Held : Outcome::NotFound);
            return;
        }
        identifyOpen(target.startTag, [this](bool identified) {
            if (identified)
                checkIdentified();
            else
                checkUnanswered();
        });
    });
}

void FirmwareWrite::checkIdentified()
{
    const DeviceIdentity now = answeredIdentity(target.startTag);
    if (!target.sameDsp(now)) {
        qDebug() << "[firmware write] another DSP at" << target.path << ":" << now.model << now.serialNumber
                 << "instead of" << target.model << target.serialNumber;
        answered = now;
        finish(Outcome::Replaced);
        return;
    }
    beginWrite();
}

void FirmwareWrite::checkUnanswered()
{
    // Answered with a version of no known model: the same DSP only when it was of none before
    // (a forced write). Silent: only the very device, still there, is written (one in update mode
    // answers nothing useful before the burst).
    if (!DeviceSysData::answeredVersion().isEmpty()) {
        answered = answeredIdentity(target.startTag);
        if (target.sameDsp(answered))
            beginWrite();
        else
            finish(Outcome::Replaced);
        return;
    }
    const HidInterfaceInfo now = HidBackend::describe(target.path);
    if (now.path.isEmpty() || !target.sameUsbDevice(now)) {
        finish(Outcome::NotFound);
        return;
    }
    beginWrite();
}

void FirmwareWrite::beginWrite()
{
    openThen(target.path, LinkTimings::ReleaseGraceMs, [this](bool opened) {
        if (!opened) {
            finish(HID_UsbTool::openFailure == HidOpenFailure::Held ? Outcome::Held : Outcome::NotFound);
            return;
        }
        // The front end may still call it off (abandon()): nothing has been sent yet.
        emit writing();
        if (phase != Phase::Checking)
            return;
        phase = Phase::Writing;
        leftNode = false;
        backAt.clear();
        sent = true;
        answered = DeviceIdentity(); // what the device says from now on is told at the end
        FirmwareJob::firmwareMode = 1;
        FirmwareJob::firmwareKind = 0;

        // Frames start the way this device answered its identification.
        DataCommunication *worker = link.begin(static_cast<unsigned char>(target.startTag));
        worker->setFrameStartBytes();
        const auto current = [this, worker] { return link.worker() == worker; };
        connect(worker, &DataCommunication::submitPersent, this, [this, current](int done) {
            if (current())
                emit progress(done, FirmwareJob::totalSteps);
        });
        connect(worker, &DataCommunication::showHexProcess, this, [this, current](const QString &text) {
            if (current())
                emit processText(text);
        });
        connect(worker, &DataCommunication::ReOpenUSB, this, [this, current] {
            if (current() && phase == Phase::Writing)
                reopenRestarted();
        });
        connect(worker, &DataCommunication::closeUpDateHex, this, [this, current] {
            if (current() && phase == Phase::Writing)
                finalAnswered();
        });
        worker->start();
    });
}

void FirmwareWrite::abandon()
{
    if (running())
        finish(Outcome::Lost);
}

void FirmwareWrite::deviceRemoved(const QString &path)
{
    switch (phase) {
    case Phase::Checking:
        // Gone while it was asked who it is: its silence says nothing.
        if (path == target.path && identifyDone) {
            qDebug() << "[firmware write] unplugged before the write" << path;
            identifyDone = nullptr;
            finish(Outcome::NotFound);
        }
        return;
    case Phase::Writing:
    case Phase::Reopening: {
        // The burst, an enter-update frame and the final frame make the device restart: it leaves
        // its node once. Whatever goes from that node afterwards is another device that took it,
        // unless the written one was seen back there; the written one going again, or going at
        // any other time, is an unplug: nothing more is sent.
        // While it is looked for after the pause, the restart it went for is still the one asked.
        const int kind = phase != Phase::Reopening ? int(FirmwareJob::firmwareKind)
                         : leftNode                ? leftAtKind
                                                   : int(FirmwareJob::EnterUpdate);
        const bool restartAsked = kind == FirmwareJob::BurstKind || kind == FirmwareJob::EnterUpdate
                                  || kind == FirmwareJob::Finish;
        const bool ours = path == target.path || path == backAt;
        if (restartAsked && (!leftNode || kind != leftAtKind)) {
            // The restart this frame asks for (a device that dropped off during the burst restarts
            // once more for the enter-update frame).
            if (!ours)
                return;
            leftNode = true;
            leftAtKind = kind;
            backAt.clear();
            if (kind == FirmwareJob::EnterUpdate)
                HID_UsbTool::deviceOpen = false; // its answer will not come: the pause begins
            return;
        }
        if (restartAsked ? path != backAt : !ours)
            return;
        qDebug() << "[firmware write] unplugged during the write" << path;
        finish(Outcome::Lost);
        return;
    }
    default:
        return;
    }
}

void FirmwareWrite::deviceArrived(const QString &path)
{
    // Back from the restart, before the pause is over: from now on its removal is an unplug.
    if ((phase == Phase::Writing || phase == Phase::Reopening) && leftNode
        && !target.returnedAmong({HidBackend::describe(path)}).path.isEmpty())
        backAt = path;
}

void FirmwareWrite::reopenRestarted()
{
    // The device that left, wherever it came back; a little longer than the pause if need be.
    phase = Phase::Reopening;
    waitedMs = 0;
    onPoll = [this] {
        const HidInterfaceInfo found = returned();
        const QString path = found.path;
        if (path.isEmpty()) {
            if (waitedMs >= ReopenGraceMs) {
                qDebug() << "[firmware write] the restarted device did not come back" << target.path << target.port;
                finish(Outcome::Lost);
            }
            return;
        }
        poll.stop();
        onPoll = nullptr;
        if (path != target.path)
            qDebug() << "[firmware write] the restarted device came back at" << path << found.port << "from" << target.path;
        target.movedTo(found);
        claim->movedTo(path);
        HID_UsbTool::currentDevicePath = path;
        if (!HID_UsbTool::openDevice() || !target.sameUsbDevice(HidBackend::describe(path))) {
            finish(Outcome::Lost);
            return;
        }
        phase = Phase::Writing;
        leftNode = false;
        backAt.clear();
        FirmwareJob::firmwareKind = 0; // the restart is over: a removal from here on is an unplug
        if (DataCommunication *worker = link.worker())
            worker->deviceReopened();
    };
    runPoll();
    if (phase == Phase::Reopening && onPoll)
        poll.start();
}

void FirmwareWrite::finalAnswered()
{
    phase = Phase::FinalRestart;
    emit acknowledged();
    link.end();
    FirmwareJob::firmwareMode = 0;
    // It restarts with its new firmware: gone for a moment, then back to be asked who it is.
    waitedMs = 0;
    onPoll = [this] {
        if (returned().path.isEmpty() || waitedMs >= GoAwayMs)
            waitForFinalReturn();
    };
    poll.start();
}

void FirmwareWrite::waitForFinalReturn()
{
    waitedMs = 0;
    onPoll = [this] {
        const HidInterfaceInfo found = returned();
        if (found.path.isEmpty()) {
            if (waitedMs >= ComeBackMs) {
                qDebug() << "[firmware write] not back after the final restart" << target.path << target.port;
                finish(Outcome::NotReidentified);
            }
            return;
        }
        poll.stop();
        onPoll = nullptr;
        target.movedTo(found);
        claim->movedTo(found.path);
        reidentify(target.startTag);
    };
}

void FirmwareWrite::reidentify(int tag)
{
    phase = Phase::Reidentifying;
    openThen(target.path, LinkTimings::ReleaseGraceMs, [this, tag](bool opened) {
        if (!opened) {
            finish(Outcome::NotReidentified);
            return;
        }
        identifyOpen(tag, [this, tag](bool identified) { reidentified(identified, tag); });
    });
}

void FirmwareWrite::reidentified(bool identified, int tag)
{
    if (!identified && DeviceSysData::answeredVersion().isEmpty()) {
        // Silent with its own tag: the other one, once, as detection would try it.
        const int other = frameStartTagList.first() == tag ? frameStartTagList.last() : frameStartTagList.first();
        if (tag == target.startTag && other != tag) {
            QTimer::singleShot(LinkTimings::tagRetryMs.load(), this, [this, other] { reidentify(other); });
            return;
        }
        finish(Outcome::NotReidentified);
        return;
    }
    // A model the catalogue does not know is the same DSP only when it was of none before.
    answered = answeredIdentity(tag);
    finish(target.sameDsp(answered) ? Outcome::Written : Outcome::NotReidentified);
}

void FirmwareWrite::openThen(const QString &path, int graceMs, std::function<void(bool)> done)
{
    waitedMs = 0;
    onPoll = [this, path, graceMs, done] {
        HID_UsbTool::currentDevicePath = path;
        const bool opened = HID_UsbTool::openDevice();
        if (!opened && HID_UsbTool::openFailure == HidOpenFailure::Held && waitedMs < graceMs)
            return; // one this process has just let go of may not have noticed yet
        poll.stop();
        onPoll = nullptr;
        done(opened);
    };
    runPoll();
    if (onPoll)
        poll.start();
}

void FirmwareWrite::identifyOpen(int tag, std::function<void(bool)> done)
{
    DeviceSysData::clear();
    FirmwareJob::firmwareMode = 0;
    identifyDone = [this, done](bool identified) {
        link.end();
        done(identified);
    };
    DataCommunication *worker = link.begin(static_cast<unsigned char>(tag));
    worker->startIdentify();
    worker->start();
}

DeviceIdentity FirmwareWrite::answeredIdentity(int tag) const
{
    DeviceIdentity now = target;
    now.startTag = tag;
    now.version = DeviceSysData::answeredVersion();
    now.model.clear();
    const int index = DeviceSysData::modelIndex();
    if (DeviceSysData::modelMatched() && index >= 0 && index < ModelList.size())
        now.model = ModelList.at(index).macName;
    now.serialNumber = tag == DataCommunication::SerialTag ? serialNumber() : QString();
    return now;
}

void FirmwareWrite::finish(Outcome outcome)
{
    if (phase == Phase::Done)
        return;
    phase = Phase::Done;
    poll.stop();
    onPoll = nullptr;
    identifyDone = nullptr;
    link.end();
    FirmwareJob::firmwareMode = 0;
    Result result;
    result.outcome = outcome;
    result.framesSent = sent;
    result.after = answered.path.isEmpty() ? target : answered;
    if (outcome == Outcome::Written || outcome == Outcome::NotReidentified)
        result.versionAfter = answered.path.isEmpty() ? QString() : answered.version;
    result.lastPath = target.path;
    qDebug() << "[firmware write] ended:" << outcomeName(outcome) << target.path << result.versionAfter;
    claim.reset(); // the device is nobody's write any more
    emit finished(result);
}
