#include "DetectionFlow.h"

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWriteClaim.h"
#include "FirmwareFlow.h"
#include "FirmwareRequests.h"
#include "HID_UsbTool.h"
#include "IdentifiedModel.h"
#include "LinkSession.h"
#include "LinkTimings.h"
#include "ModelKey.h"
#include "appglobals.h"
#include "modellist.h"

#include <QDebug>
#include <QSettings>

#include <algorithm>

namespace {
void resetFrameStartTag()
{
    p_Frame_Start_Tag = frameStartTagList.first();
}
} // namespace

DetectionFlow::DetectionFlow(LinkSession &link, HubActivity &activity, FirmwareFlow &firmware, QObject *parent)
    : QObject(parent)
    , link(link)
    , activity(activity)
    , firmware(firmware)
{
    reconnectTimer.setSingleShot(true);
    connect(&reconnectTimer, &QTimer::timeout, this, &DetectionFlow::connectAndIdentify);
    tagRetryTimer.setSingleShot(true);
    connect(&tagRetryTimer, &QTimer::timeout, this, &DetectionFlow::connectAndIdentify);
    writtenElsewhereTimer.setSingleShot(true);
    connect(&writtenElsewhereTimer, &QTimer::timeout, this, &DetectionFlow::waitForWritesElsewhere);
}

void DetectionFlow::startAutoConnect()
{
    busy = false;
    autoConnect(true);
}

void DetectionFlow::autoConnect(bool delayed)
{
    const bool hidden = answers.hubHidden && answers.hubHidden();
    qDebug() << "auto connect dsp~~~~~~~~~~~~~" << hidden << busy << ModelList.isEmpty();
    if (hidden || busy || ModelList.isEmpty() || HID_UsbTool::linkActive)
        return;
    if (!activity.canBegin(HubActivity::Identifying)) {
        // A package on its way or an open prompt: detection follows once they have ended. A firmware
        // update detects by itself at its end; a running application is detected again when it ends.
        if (activity.packageWork() || activity.is(HubActivity::FirmwareOffered))
            activity.hold(QStringLiteral("detection"), [this] { autoConnect(true); });
        else
            qDebug() << "[detection] refused while" << HubActivity::name(activity.current());
        return;
    }
    // A new detection starts from the first device and tag; what the last one left pending goes.
    cancelPendingDetection();
    HID_UsbTool::deviceIndex = 0;
    resetFrameStartTag();
    triedDevices.clear();
    emit statusRequested(Detecting);
    if (delayed)
        reconnectTimer.start(LinkTimings::reconnectMs);
    else
        connectAndIdentify();
}

void DetectionFlow::cancelPendingDetection()
{
    reconnectTimer.stop();
    tagRetryTimer.stop();
}

void DetectionFlow::finishDetection(int code)
{
    HID_UsbTool::deviceIndex = 0;
    resetFrameStartTag();
    triedDevices.clear();
    activity.end(HubActivity::Identifying);
    emit statusRequested(code);
}

void DetectionFlow::connectAndIdentify()
{
    cancelPendingDetection();
    if (!activity.canBegin(HubActivity::Identifying))
        return;
    // The link in progress keeps its device; its own verdict ends the detection. Opening a device
    // now would take the handle its worker is using.
    if (link.isActive())
        return;
    if (HID_UsbTool::connectDevice()) {
        startIdentifyWorker();
        return;
    }
    finishDetection(NoDevice);
    if (anyDeviceWrittenElsewhere())
        writtenElsewhereTimer.start(WrittenElsewhereCheckMs);
}

bool DetectionFlow::anyDeviceWrittenElsewhere()
{
    HID_UsbTool::findDevices();
    return std::any_of(HID_UsbTool::devicePathList.cbegin(), HID_UsbTool::devicePathList.cend(),
                       [](const QString &path) { return DeviceWriteClaim::claimedElsewhere(path); });
}

void DetectionFlow::waitForWritesElsewhere()
{
    if (answers.shownStatus && answers.shownStatus() != NoDevice)
        return; // detected meanwhile, or busy with something else
    if (anyDeviceWrittenElsewhere())
        writtenElsewhereTimer.start(WrittenElsewhereCheckMs);
    else
        autoConnect(false);
}

void DetectionFlow::startIdentifyWorker()
{
    qDebug() << "~~~~~~~~~~~~USB_Is_connected~~~~~~~~~~";
    if (!triedDevices.contains(HID_UsbTool::currentDevicePath))
        triedDevices << HID_UsbTool::currentDevicePath;
    if (!activity.begin(HubActivity::Identifying)) {
        HID_UsbTool::closeDevice();
        return;
    }
    DataCommunication *worker = link.begin(p_Frame_Start_Tag);
    worker->startIdentify();
    worker->start();
}

void DetectionFlow::stopWorkerThread()
{
    cancelPendingDetection();
    link.end();
    activity.end(HubActivity::Identifying);
}

void DetectionFlow::identified()
{
    const ModelEntry *current = IdentifiedModel::entry();
    const bool declined = current && current->firmwareDeclined;
    if (DeviceSysData::modelMatched())
        firmware.rememberTarget();
    activity.end(HubActivity::Identifying);
    if (!HID_UsbTool::linkActive || DeviceSysData::firmwareVersion().isEmpty() || declined || activity.firmwareUpdate()) {
        // The panel a moment later, unless something else has begun meanwhile (a package the user
        // asked for at once, another device): that one keeps the status area.
        const HubActivity::Activity then = activity.current();
        const QString model = IdentifiedModel::name();
        const quint64 generation = ModelListGeneration;
        QTimer::singleShot(2000, this, [this, then, model, generation] {
            const bool sameActivity = activity.is(then) || activity.is(HubActivity::Idle);
            if (sameActivity && generation == ModelListGeneration && IdentifiedModel::name() == model)
                emit statusRequested(ModelInfo);
        });
    } else if (current && current->isA2b) {
        emit statusRequested(ModelInfo);
    } else {
        askFirmwareNews();
    }
    if (HID_UsbTool::linkActive)
        handleUnLink();
    resetFrameStartTag();
}

void DetectionFlow::askFirmwareNews()
{
    const ModelEntry *identified = IdentifiedModel::entry();
    if (!identified)
        return;
    const QString model = identified->macName;
    const quint64 generation = ModelListGeneration;
    const FirmwareTarget device = firmware.target();
    FirmwareRequests::startFirmwareNews(
        model, DeviceSysData::firmwareVersion(), serialNumber(), this,
        [this, model, generation, device](const FirmwareRequests::News &news) {
            if (activity.firmwareUpdate()) {
                qDebug() << "[server answer] dropped: a firmware update runs";
                return;
            }
            // Applied to the model it was asked for, on the list it was asked from, for the device
            // identified then; anything else has moved on and asks again.
            if (generation != ModelListGeneration || IdentifiedModel::name() != model
                || !firmware.target().sameDevice(device)) {
                qDebug() << "[firmware news] dropped: asked for" << model << device.path;
                return;
            }
            ModelEntry *entry = IdentifiedModel::entry();
            if (entry && !news.candidate.isEmpty()) {
                entry->firmwareUrl = news.url();
                entry->firmwareVersion = news.version();
                entry->firmwareInfo = news.candidate;
            }
            // What runs meanwhile (a package, a detection) keeps the status area.
            if (!activity.is(HubActivity::Idle))
                return;
            if (news.candidate.isEmpty() || !entry) {
                // The server could not be asked: that is no answer, not "no news".
                if (news.networkFailed) {
                    emit statusRequested(NetworkUnavailable);
                    return;
                }
                // Answered without news: the panel a moment later; no usable answer: at once.
                if (!news.withData) {
                    emit statusRequested(ModelInfo);
                    return;
                }
                QTimer::singleShot(EmptyNewsDelayMs, this, [this, model, generation] {
                    if (activity.is(HubActivity::Idle) && generation == ModelListGeneration && IdentifiedModel::name() == model)
                        emit statusRequested(ModelInfo);
                });
                return;
            }
            const QSettings declined = hubSettings(QStringLiteral("upgrade_fireware"));
            const QString key = ModelKey(model);
            const bool wasDeclined = declined.contains(key) && declined.value(key).toString() == news.version();
            emit statusRequested(wasDeclined ? ModelInfo : FirmwareFound);
        });
}

void DetectionFlow::linkLost()
{
    // Only detection's own link: a firmware write runs one of its own, and ends it itself.
    if (link.isActive())
        handleUnLink();
}

void DetectionFlow::handleUnLink()
{
    stopWorkerThread();
    if (DeviceSysData::modelMatched() || activity.firmwareUpdate()) {
        HID_UsbTool::deviceIndex = 0;
        triedDevices.clear();
        return;
    }
    if (DataCommunication::nextFrameStartTag()) {
        HID_UsbTool::currentDevicePath = HID_UsbTool::lastDevicePath;
        tagRetryTimer.start(LinkTimings::tagRetryMs);
        return;
    }
    // Every further attached device is tried, each with both start tags, in enumeration order.
    HID_UsbTool::findDevices();
    for (int i = 0; i < HID_UsbTool::devicePathList.size(); ++i) {
        const QString &path = HID_UsbTool::devicePathList.at(i);
        if (triedDevices.contains(path))
            continue;
        // Counted as tried even when it cannot be opened, so that the stepping always ends.
        triedDevices << path;
        HID_UsbTool::deviceIndex = i;
        HID_UsbTool::currentDevicePath = path;
        resetFrameStartTag();
        connectAndIdentify();
        return;
    }
    finishDetection(DeviceNotSupported);
}

void DetectionFlow::deviceArrived(const QString &path)
{
    // Only our DSPs count: a foreign HID device, or one of another release, is never opened.
    if (!HID_UsbTool::isOurDevice(path)) {
        qDebug() << "device ignored" << path;
        return;
    }
    noDeviceLeft = false;
    firmware.deviceArrived(path);
    if (!HID_UsbTool::linkActive && !activity.firmwareUpdate() && !busy) {
        HID_UsbTool::currentDevicePath = path;
        autoConnect(false);
    }
}

void DetectionFlow::deviceRemoved(const QString &path)
{
    firmware.deviceRemoved(path);
    if (path.compare(HID_UsbTool::currentDevicePath, Qt::CaseInsensitive) != 0)
        return;
    // A firmware update follows its own device (the write checks for it before its first frame, and
    // tells its restarts from an unplug).
    if (activity.firmwareUpdate())
        return;
    if (link.isActive())
        qDebug() << "device out!!!";
    deviceGone = true;
    stopWorkerThread();
    HID_UsbTool::findDevices();
    HID_UsbTool::currentDevicePath.clear();
    if (HID_UsbTool::devicePathList.isEmpty()) {
        noDeviceLeft = true;
        finishDetection(NoDevice);
    } else {
        autoConnect(true);
    }
}
