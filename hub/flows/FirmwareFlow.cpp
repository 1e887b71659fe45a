#include "FirmwareFlow.h"

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWriteClaim.h"
#include "FirmwareJob.h"
#include "FirmwareRequests.h"
#include "HID_UsbTool.h"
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

namespace {

// The workshop's write history gets the hub's writes as well as the command line's.
void recordWrite(const FirmwareTarget &target, const QString &url, const QString &sha256, bool ok)
{
    WriteHistory::Write write;
    write.id = WriteHistory::newId();
    write.program = QStringLiteral("hub");
    write.devicePath = target.path;
    write.serialNumber = serialNumber();
    const int index = DeviceSysData::modelIndex();
    if (index >= 0 && index < ModelList.size())
        write.model = ModelList.at(index).macName;
    write.versionBefore = DeviceSysData::answeredVersion();
    write.fileName = QUrl(url).fileName();
    write.fileSha256 = sha256;
    write.ok = ok;
    WriteHistory::recordEnd(write);
}

} // namespace

void FirmwareFlow::activityChanged(HubActivity::Activity now, HubActivity::Activity before)
{
    if (before == HubActivity::WritingFirmware && now != HubActivity::WritingFirmware)
        recordWrite(firmwareTarget, acceptedFirmwareUrl, loadedSha256, firmwareCompleted);
    FirmwareJob::firmwareMode = now == HubActivity::WritingFirmware ? 1 : 0;
    const bool wasFirmware = before == HubActivity::FetchingFirmware || before == HubActivity::WritingFirmware;
    if (wasFirmware && !activity.firmwareUpdate())
        firmwareClaim.reset();
}

void FirmwareFlow::rememberTarget()
{
    firmwareTarget.path = HID_UsbTool::currentDevicePath;
    firmwareTarget.startTag = p_Frame_Start_Tag;
    firmwareTarget.removed = false;
}

void FirmwareFlow::deviceRemoved(const QString &path)
{
    // Unplugged before its write began (restarts during the write are expected): whatever comes back
    // under that path may be another device.
    if (path == firmwareTarget.path && !activity.is(HubActivity::WritingFirmware))
        firmwareTarget.removed = true;
}

bool FirmwareFlow::targetAttached() const
{
    return !firmwareTarget.removed && !firmwareTarget.path.isEmpty()
           && HID_UsbTool::devicePathList.contains(firmwareTarget.path);
}

void FirmwareFlow::accept(const QString &url)
{
    acceptedFirmwareUrl = url;
    mTimer = 0;
    mServerTimer = 0;
    begin();
}

void FirmwareFlow::begin()
{
    // From the confirmation on, the update is the hub's only activity.
    activity.set(HubActivity::FetchingFirmware);
    firmwareRetryOffered = false;
    if (!firmwareClaim && !firmwareTarget.path.isEmpty()) {
        firmwareClaim = std::make_unique<DeviceWriteClaim>(firmwareTarget.path);
        if (!firmwareClaim->isHeld()) {
            fail();
            return;
        }
    }
    emit unlinkRequested();
    if (link.isActive()) {
        if (mTimer <= 2) {
            ++mTimer;
            qDebug() << "~~~~~~~~mTimer~~~~~~~~~" << mTimer;
            QTimer::singleShot(500, this, &FirmwareFlow::begin);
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
            if (activity.is(HubActivity::FetchingFirmware))
                activity.set(HubActivity::Idle);
            emit statusChanged(MultipleDevices);
        } else {
            startWrite();
        }
        return;
    }
    if (mServerTimer <= 2) {
        ++mServerTimer;
        qDebug() << "~~~~~~~~~mServerTimer~~~~~~~~" << mServerTimer;
        QTimer::singleShot(400, this, &FirmwareFlow::begin);
    } else {
        mServerTimer = 0;
        fail();
    }
}

void FirmwareFlow::startWrite()
{
    emit detectionCancelRequested();
    emit tilesDisabled(true);
    if (!loadFirmware()) {
        // The fetch has shown its status.
        if (activity.is(HubActivity::FetchingFirmware))
            activity.set(HubActivity::Idle);
        return;
    }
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
    // Frames start the way this device answered its identification, and the answers are looked
    // for with the same tag.
    p_Frame_Start_Tag = firmwareTarget.startTag;
    DataCommunication::setFrameStartBytes();
    firmwareCompleted = false;
    activity.set(HubActivity::WritingFirmware);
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

bool FirmwareFlow::loadFirmware()
{
    // The file is written into the device as it arrives, with nothing but the transport to vouch
    // for it: it is only fetched over HTTPS.
    const QUrl url(acceptedFirmwareUrl);
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0
        || url.host().isEmpty()) {
        emit statusChanged(FirmwareFetchFailed);
        return false;
    }
    const QByteArray bytes = fetchFirmware(url);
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

QByteArray FirmwareFlow::fetchFirmware(const QUrl &url)
{
    const FirmwareRequests::FetchResult fetched = FirmwareRequests::fetchFile(url);
    if (fetched.outcome == FirmwareRequests::FetchOutcome::Ok)
        return fetched.body;
    writeLog(fetched.logLine);
    emit statusChanged(FirmwareFetchFailed);
    return QByteArray();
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
    if (HID_UsbTool::openDevice())
        return;
    // The worker is blocked in this call: it is told to stop, and the link is released once the
    // call has returned, so that this thread never waits for a worker that waits for it.
    if (DataCommunication *blocked = link.worker())
        blocked->stopWorker();
    QTimer::singleShot(0, this, [this] { emit unlinkRequested(); });
}

void FirmwareFlow::complete()
{
    firmwareCompleted = true;
    emit unlinkRequested();
    // Done: the model no longer offers this firmware.
    const int index = DeviceSysData::modelIndex();
    if (index >= 0 && index < ModelList.size()) {
        ModelList[index].firmwareUrl.clear();
        ModelList[index].firmwareVersion.clear();
    }
    emit writeConfirmed();
    QTimer::singleShot(1000, this, [this] {
        HID_UsbTool::linkActive = false;
        if (activity.is(HubActivity::WritingFirmware))
            activity.set(HubActivity::Idle);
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
    if (link.isActive())
        link.end();
    HID_UsbTool::linkActive = false;
    activity.set(HubActivity::Idle);
    emit failed();
    firmwareRetryOffered = true;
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
    begin();
    return true;
}
