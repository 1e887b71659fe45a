#include "FirmwareFlow.h"

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWriteClaim.h"
#include "FirmwareJob.h"
#include "FirmwareRequests.h"
#include "HID_UsbTool.h"
#include "HidBackend.h"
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
        historyWrite.devicePath = write ? write->device().path : firmwareTarget.path;
        historyWrite.serialNumber = firmwareTarget.serialNumber;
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
    const bool wasFirmware = before == HubActivity::FetchingFirmware || before == HubActivity::WritingFirmware;
    if (wasFirmware && !activity.firmwareUpdate())
        firmwareClaim.reset();
}

void FirmwareFlow::rememberTarget()
{
    const HidInterfaceInfo usb = HidBackend::describe(HID_UsbTool::currentDevicePath);
    firmwareTarget.path = HID_UsbTool::currentDevicePath;
    firmwareTarget.port = usb.port;
    firmwareTarget.usbSerial = usb.serialNumber;
    firmwareTarget.startTag = p_Frame_Start_Tag;
    firmwareTarget.model = IdentifiedModel::name();
    firmwareTarget.version = DeviceSysData::firmwareVersion();
    firmwareTarget.serialNumber = p_Frame_Start_Tag == DataCommunication::SerialTag ? serialNumber() : QString();
    firmwareTarget.removed = false;
}

void FirmwareFlow::deviceRemoved(const QString &path)
{
    // Whatever comes back under that path may be another device. A write in progress follows its
    // device through the restarts it asks for, and takes any other removal for an unplug.
    if (write && write->running())
        write->deviceRemoved(path);
    else if (path == firmwareTarget.path)
        firmwareTarget.removed = true;
    if (activity.is(HubActivity::FirmwareOffered) && !offerHolds()) {
        qDebug() << "[firmware] prompt withdrawn: its device went" << path;
        closeOffer();
        emit offerWithdrawn();
    }
}

void FirmwareFlow::deviceArrived(const QString &path)
{
    if (write && write->running())
        write->deviceArrived(path);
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
    lastFailureReason.clear();
    if (!firmwareClaim && !firmwareTarget.path.isEmpty()) {
        firmwareClaim = std::make_unique<DeviceWriteClaim>(firmwareTarget.usbDevice());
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
    // it has not been unplugged meanwhile and is the only one; the write checks that it still
    // answers as that DSP before the first frame.
    HID_UsbTool::findDevices();
    if (firmwareTarget.removed || HID_UsbTool::devicePathList.size() > 1 || !firmwareClaim) {
        qDebug() << "[firmware] the confirmed device is no longer the one attached" << firmwareTarget.path
                 << HID_UsbTool::devicePathList;
        fail();
        return;
    }
    firmwareCompleted = false;
    percentFactor = 100.0 / qMax(1, FirmwareJob::totalSteps.load());
    write = std::make_unique<FirmwareWrite>(firmwareTarget, std::move(firmwareClaim));
    connect(write.get(), &FirmwareWrite::writing, this, [this] {
        if (!activity.begin(HubActivity::WritingFirmware)) {
            write->abandon(); // something else holds the hub: not a frame goes out
            return;
        }
        emit writeStarted();
    });
    connect(write.get(), &FirmwareWrite::progress, this, [this](int done) { emit progressChanged(done); });
    connect(write.get(), &FirmwareWrite::processText, this, &FirmwareFlow::processText);
    connect(write.get(), &FirmwareWrite::acknowledged, this, [this] {
        // Done: the model no longer offers this firmware.
        if (ModelEntry *written = IdentifiedModel::named(firmwareTarget.model)) {
            written->firmwareUrl.clear();
            written->firmwareVersion.clear();
        }
        emit writeConfirmed();
    });
    connect(write.get(), &FirmwareWrite::finished, this, &FirmwareFlow::writeFinished);
    write->start();
}

void FirmwareFlow::writeFinished(const FirmwareWrite::Result &result)
{
    // The device may have come back at another node or port; the write followed it there.
    firmwareTarget.path = write->device().path;
    firmwareTarget.port = write->device().port;
    firmwareTarget.usbSerialShared = write->device().usbSerialShared;
    historyWrite.versionAfter = result.versionAfter;
    switch (result.outcome) {
    case FirmwareWrite::Outcome::Written:
        firmwareCompleted = true;
        firmwareTarget.version = result.versionAfter;
        activity.end(HubActivity::WritingFirmware);
        emit finished();
        return;
    case FirmwareWrite::Outcome::NotReidentified:
        lastFailureReason = tr("固件已写入，但设备未以原设备重新识别");
        break;
    case FirmwareWrite::Outcome::Replaced:
    case FirmwareWrite::Outcome::NotFound:
        lastFailureReason = tr("连接的不是原来的设备，未写入");
        break;
    case FirmwareWrite::Outcome::Lost:
    case FirmwareWrite::Outcome::Held:
        break;
    }
    // Whatever sits at its old path now is not taken for it.
    firmwareTarget.removed = firmwareTarget.returnedAmong(
        HidBackend::list(HID_UsbTool::VendorId, HID_UsbTool::ProductId, HID_UsbTool::ReleaseNumber)).path.isEmpty();
    fail();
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
    if (activity.is(HubActivity::WritingFirmware) || (write && write->framesSent() && write->running()))
        return false;
    write.reset(); // a check still asking the device stops here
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

void FirmwareFlow::fail()
{
    FirmwareRequests::cancel(fetch);
    fetch = nullptr;
    if (write && write->running())
        write.reset(); // ends it: nothing more is sent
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
    // Only the device the failed write was for, wherever it came back: at its port, or by its own
    // USB serial number. Anything else attached is identified first and offered its own update.
    HID_UsbTool::findDevices();
    const HidInterfaceInfo found = firmwareTarget.returnedAmong(
        HidBackend::list(HID_UsbTool::VendorId, HID_UsbTool::ProductId, HID_UsbTool::ReleaseNumber));
    if (found.path.isEmpty()) {
        qDebug() << "[firmware] retry: the device is detected again first" << firmwareTarget.path << firmwareTarget.port;
        return false;
    }
    firmwareTarget.movedTo(found);
    firmwareTarget.removed = false;
    mTimer = 0;
    mServerTimer = 0;
    if (begin())
        return true;
    firmwareRetryOffered = true; // something else runs: the retry stays on offer
    return false;
}
