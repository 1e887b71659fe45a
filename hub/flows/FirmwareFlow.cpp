#include "FirmwareFlow.h"

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWriteClaim.h"
#include "FirmwareJob.h"
#include "FirmwareRequests.h"
#include "HID_UsbTool.h"
#include "IdentifiedModel.h"
#include "LinkSession.h"
#include "WriteHistory.h"
#include "debuglog.h"
#include "modellist.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QTimer>
#include <QUrl>

FirmwareFlow::FirmwareFlow(LinkSession &link, HubActivity &activity, QObject *parent)
    : QObject(parent)
    , link(link)
    , activity(activity)
{
    connect(&activity, &HubActivity::changed, this, &FirmwareFlow::activityChanged);
}

FirmwareFlow::~FirmwareFlow() = default;

void FirmwareFlow::activityChanged(HubActivity::Activity now, HubActivity::Activity before)
{
    // The workshop's write history gets the hub's writes as well as the command line's: the
    // beginning as the write starts, so that a hub killed meanwhile leaves it unfinished, then its end.
    if (now == HubActivity::WritingFirmware && before != HubActivity::WritingFirmware) {
        historyWrite = WriteHistory::Write();
        historyWrite.id = WriteHistory::newId();
        historyWrite.program = QStringLiteral("hub");
        historyWrite.devicePath = firmwareTarget.path;
        historyWrite.serialNumber = serialNumber();
        historyWrite.model = firmwareTarget.model;
        historyWrite.versionBefore = firmwareTarget.version;
        historyWrite.fileName = QUrl(acceptedFirmwareUrl).fileName();
        historyWrite.fileSha256 = loadedSha256;
        WriteHistory::recordBegin(historyWrite);
    }
    if (before == HubActivity::WritingFirmware && now != HubActivity::WritingFirmware) {
        historyWrite.ok = firmwareCompleted;
        WriteHistory::recordEnd(historyWrite);
    }
    FirmwareJob::firmwareMode = now == HubActivity::WritingFirmware ? 1 : 0;
    const bool wasFirmware = before == HubActivity::FetchingFirmware || before == HubActivity::WritingFirmware;
    if (wasFirmware && !activity.firmwareUpdate())
        firmwareClaim.reset();
}

void FirmwareFlow::rememberTarget()
{
    firmwareTarget.path = HID_UsbTool::currentDevicePath;
    firmwareTarget.usbSerial = HID_UsbTool::serialNumberOf(firmwareTarget.path);
    firmwareTarget.startTag = p_Frame_Start_Tag;
    firmwareTarget.model = IdentifiedModel::name();
    firmwareTarget.version = DeviceSysData::firmwareVersion();
    firmwareTarget.removed = false;
}

void FirmwareFlow::deviceRemoved(const QString &path)
{
    // Unplugged before its write began (restarts during the write are expected): whatever comes back
    // under that path may be another device.
    if (path == firmwareTarget.path && !activity.is(HubActivity::WritingFirmware))
        firmwareTarget.removed = true;
    if (activity.is(HubActivity::FirmwareOffered) && !offerHolds()) {
        qDebug() << "[firmware] prompt withdrawn: its device went" << path;
        closeOffer();
        emit offerWithdrawn();
    }
}

void FirmwareFlow::deviceArrived(const QString &path)
{
    if (!activity.is(HubActivity::FirmwareOffered))
        return;
    qDebug() << "[firmware] prompt withdrawn: a device arrived" << path;
    closeOffer();
    emit offerWithdrawn();
}

bool FirmwareFlow::targetAttached() const
{
    return !firmwareTarget.removed && !firmwareTarget.path.isEmpty()
           && HID_UsbTool::devicePathList.contains(firmwareTarget.path);
}

bool FirmwareFlow::offer(const QString &model)
{
    HID_UsbTool::findDevices();
    if (firmwareTarget.model != model || !targetAttached()) {
        qDebug() << "[firmware] no offer for" << model << ": the device identified as it is not attached";
        return false;
    }
    if (!activity.begin(HubActivity::FirmwareOffered))
        return false;
    offered = firmwareTarget;
    return true;
}

bool FirmwareFlow::offerHolds() const
{
    return activity.is(HubActivity::FirmwareOffered) && targetAttached() && firmwareTarget.sameDevice(offered)
           && IdentifiedModel::name() == offered.model;
}

void FirmwareFlow::closeOffer()
{
    activity.end(HubActivity::FirmwareOffered);
}

bool FirmwareFlow::accept(const QString &url)
{
    // The prompt ran the event loop: its device must still be the one it was offered for.
    HID_UsbTool::findDevices();
    if (!offerHolds()) {
        qDebug() << "[firmware] accepted for a device that is no longer attached" << offered.path << offered.model;
        closeOffer();
        return false;
    }
    acceptedFirmwareUrl = url;
    mTimer = 0;
    mServerTimer = 0;
    if (begin())
        return true;
    firmwareRetryOffered = true; // something else runs: the retry stays on offer
    return false;
}

bool FirmwareFlow::begin()
{
    // From the confirmation on, the update is the hub's only activity.
    if (!activity.is(HubActivity::FetchingFirmware) && !activity.begin(HubActivity::FetchingFirmware))
        return false;
    firmwareRetryOffered = false;
    if (!firmwareClaim && !firmwareTarget.path.isEmpty()) {
        firmwareClaim = std::make_unique<DeviceWriteClaim>(firmwareTarget.path);
        if (!firmwareClaim->isHeld()) {
            fail();
            return true;
        }
    }
    waitForLinkAndDevice();
    return true;
}

void FirmwareFlow::waitForLinkAndDevice()
{
    if (!activity.is(HubActivity::FetchingFirmware))
        return; // cancelled meanwhile
    emit unlinkRequested();
    if (link.isActive()) {
        if (mTimer <= 2) {
            ++mTimer;
            qDebug() << "~~~~~~~~mTimer~~~~~~~~~" << mTimer;
            QTimer::singleShot(500, this, &FirmwareFlow::waitForLinkAndDevice);
        } else {
            mTimer = 0;
            fail();
        }
        return;
    }
    mTimer = 0;
    HID_UsbTool::findDevices();
    if (!HID_UsbTool::devicePathList.isEmpty()) {
        mServerTimer = 0;
        if (HID_UsbTool::devicePathList.size() > 1) {
            endUpdate();
            emit statusChanged(MultipleDevices);
        } else {
            fetchFirmware();
        }
        return;
    }
    if (mServerTimer <= 2) {
        ++mServerTimer;
        qDebug() << "~~~~~~~~~mServerTimer~~~~~~~~" << mServerTimer;
        QTimer::singleShot(400, this, &FirmwareFlow::waitForLinkAndDevice);
    } else {
        mServerTimer = 0;
        fail();
    }
}

void FirmwareFlow::fetchFirmware()
{
    emit detectionCancelRequested();
    emit tilesDisabled(true);
    // The file is written into the device as it arrives, with nothing but the transport to vouch
    // for it: it is only fetched over HTTPS. Nothing waits for it: closing the hub meanwhile is
    // asked at once and stops it.
    fetch = FirmwareRequests::startFetch(QUrl(acceptedFirmwareUrl), this, [this](const FirmwareRequests::FetchResult &fetched) {
        fetch = nullptr;
        if (!activity.is(HubActivity::FetchingFirmware))
            return;
        if (fetched.outcome != FirmwareRequests::FetchOutcome::Ok) {
            writeLog(fetched.logLine);
            emit statusChanged(FirmwareFetchFailed);
            endUpdate();
            return;
        }
        firmwareFetched(fetched.body);
    });
}

void FirmwareFlow::firmwareFetched(const QByteArray &bytes)
{
    if (writeHeld) {
        fetchedWhileHeld = bytes;
        return;
    }
    if (!loadFirmware(bytes)) {
        endUpdate(); // the load has shown its status
        return;
    }
    startWrite();
}

void FirmwareFlow::startWrite()
{
    // The fetch ran the event loop: the firmware goes only into the device the user confirmed, when
    // it is still attached, has not been unplugged meanwhile and is the only one.
    HID_UsbTool::findDevices();
    if (!targetAttached() || HID_UsbTool::devicePathList.size() > 1) {
        qDebug() << "[firmware] the confirmed device is no longer the one attached" << firmwareTarget.path
                 << HID_UsbTool::devicePathList;
        fail();
        return;
    }
    HID_UsbTool::currentDevicePath = firmwareTarget.path;
    if (!HID_UsbTool::openDevice()) {
        fail();
        return;
    }
    // The serial number the device has now is the one it is followed by through its restarts.
    firmwareTarget.usbSerial = HID_UsbTool::serialNumberOf(firmwareTarget.path);
    // Frames start the way this device answered its identification, and the answers are looked
    // for with the same tag.
    p_Frame_Start_Tag = firmwareTarget.startTag;
    DataCommunication::setFrameStartBytes();
    firmwareCompleted = false;
    if (!activity.begin(HubActivity::WritingFirmware)) {
        HID_UsbTool::closeDevice();
        fail();
        return;
    }
    HID_UsbTool::linkActive = true;
    percentFactor = 100.0 / qMax(1, FirmwareJob::totalSteps.load());
    emit writeStarted();

    // The link ends the worker on a verdict or a loss; the firmware signals of a worker that has
    // been ended meanwhile are dropped.
    DataCommunication *started = link.begin();
    const auto current = [this, started] { return link.worker() == started; };
    connect(started, &DataCommunication::submitPersent, this, [this, current](int pos) {
        if (current())
            emit progressChanged(pos);
    });
    connect(started, &DataCommunication::showHexProcess, this, [this, current](const QString &text) {
        if (current())
            emit processText(text);
    });
    // The worker stands still until the device has been reopened; the link delivers this call
    // while it waits for the worker to end, so neither thread waits for the other.
    connect(started, &DataCommunication::ReOpenUSB, link.callGate(), [this] { reopenDevice(); },
            Qt::BlockingQueuedConnection);
    connect(started, &DataCommunication::closeUpDateHex, this, [this, current] {
        if (current())
            complete();
    });
    started->start();
}

bool FirmwareFlow::loadFirmware(const QByteArray &bytes)
{
    loadedSha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    if (bytes.size() < FirmwareJob::MinimumFileSize) {
        emit statusChanged(FirmwareFetchFailed);
        return false;
    }
    switch (loadFirmwareImage(bytes)) {
    case FirmwareLoadResult::Loaded:
        return true;
    case FirmwareLoadResult::TooShort:
        emit statusChanged(FirmwareFetchFailed);
        return false;
    case FirmwareLoadResult::NoSection:
    case FirmwareLoadResult::DspImageTooShort:
        break;
    }
    emit statusChanged(FirmwareUpdateFailed);
    return false;
}

void FirmwareFlow::holdWrite(bool hold)
{
    writeHeld = hold;
    if (hold || fetchedWhileHeld.isNull())
        return;
    const QByteArray bytes = fetchedWhileHeld;
    fetchedWhileHeld = QByteArray();
    if (activity.is(HubActivity::FetchingFirmware))
        firmwareFetched(bytes);
}

bool FirmwareFlow::cancelBeforeWrite()
{
    fetchedWhileHeld = QByteArray();
    if (activity.is(HubActivity::WritingFirmware))
        return false;
    if (activity.is(HubActivity::FetchingFirmware)) {
        qDebug() << "[firmware] cancelled before the write";
        FirmwareRequests::cancel(fetch);
        fetch = nullptr;
        endUpdate();
    }
    return true;
}

void FirmwareFlow::endUpdate()
{
    activity.end(HubActivity::FetchingFirmware);
    activity.end(HubActivity::WritingFirmware);
}

double FirmwareFlow::percentAt(int pos) const
{
    return qMin(100.0, pos * percentFactor);
}

void FirmwareFlow::reopenDevice()
{
    // While the link waits for the worker to end, the call is only released.
    if (!activity.is(HubActivity::WritingFirmware) || link.isEnding())
        return;
    HID_UsbTool::currentDevicePath = firmwareTarget.path;
    if (HID_UsbTool::openDevice() || followMovedTarget())
        return;
    // The worker is blocked in this call: it is told to stop, and the link is released once the
    // call has returned, so that this thread never waits for a worker that waits for it.
    if (DataCommunication *blocked = link.worker())
        blocked->stopWorker();
    QTimer::singleShot(0, this, [this] { emit unlinkRequested(); });
}

bool FirmwareFlow::followMovedTarget()
{
    // Only a device that cannot be another one: the only DSP attached, with the serial number the
    // written one had. Without a serial number, or beside another DSP, the write ends here.
    const QString moved = HID_UsbTool::soleDeviceWithSerial(firmwareTarget.usbSerial);
    if (moved.isEmpty() || moved == firmwareTarget.path)
        return false;
    // The claim moves with the device, taken before the device is opened under its new path.
    auto claim = std::make_unique<DeviceWriteClaim>(moved);
    if (!claim->isHeld())
        return false;
    HID_UsbTool::currentDevicePath = moved;
    if (!HID_UsbTool::openDevice()) {
        HID_UsbTool::currentDevicePath = firmwareTarget.path;
        return false;
    }
    qDebug() << "[firmware] the restarted device came back at" << moved << "from" << firmwareTarget.path;
    firmwareTarget.path = moved;
    firmwareClaim = std::move(claim);
    return true;
}

void FirmwareFlow::complete()
{
    firmwareCompleted = true;
    emit unlinkRequested();
    // Done: the model no longer offers this firmware.
    if (ModelEntry *written = IdentifiedModel::named(firmwareTarget.model)) {
        written->firmwareUrl.clear();
        written->firmwareVersion.clear();
    }
    emit writeConfirmed();
    QTimer::singleShot(1000, this, [this] {
        HID_UsbTool::linkActive = false;
        activity.end(HubActivity::WritingFirmware);
        emit finished();
    });
}

void FirmwareFlow::linkLost()
{
    if (!activity.is(HubActivity::WritingFirmware) || firmwareCompleted)
        return;
    // The write cannot go on: the link is released and the same update may be started again.
    qDebug() << "[firmware] link lost during the write";
    fail();
}

void FirmwareFlow::fail()
{
    FirmwareRequests::cancel(fetch);
    fetch = nullptr;
    if (link.isActive())
        link.end();
    HID_UsbTool::linkActive = false;
    firmwareRetryOffered = true; // the failure shows its retry
    endUpdate();
    emit failed();
}

bool FirmwareFlow::retry()
{
    if (!firmwareRetryOffered || acceptedFirmwareUrl.isEmpty())
        return false;
    firmwareRetryOffered = false;
    HID_UsbTool::findDevices();
    if (!targetAttached()) {
        // Unplugged since: whatever is attached now is identified first, and offered its own update.
        qDebug() << "[firmware] retry: the device is detected again first";
        return false;
    }
    mTimer = 0;
    mServerTimer = 0;
    if (begin())
        return true;
    firmwareRetryOffered = true; // something else runs: the retry stays on offer
    return false;
}
