// Device detection: automatic connection, the identification worker, unplugging and retries.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "BufDataProce.h"
#include "CheckUpgrade.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "modellist.h"

#include <QDebug>

namespace {
void resetFrameStartTag()
{
    p_Frame_Start_Tag = frameStartTagList.first();
}
} // namespace

// Clears busy first, because autoConnect returns at once while it is set.
void MainWindow::startAutoConnect()
{
    busy = false;
    autoConnect(true);
}

// Starts a search from the first device, unless the window is hidden or busy, no models are loaded
// or a link is already active. A delayed call made again within the second restarts the countdown
// instead of adding another attempt.
void MainWindow::autoConnect(bool delayed)
{
    qDebug() << "auto connect dsp~~~~~~~~~~~~~" << isHidden() << busy << ModelList.isEmpty();
    if (isHidden() || busy || ModelList.isEmpty() || HID_UsbTool::linkActive)
        return;
    HID_UsbTool::deviceIndex = 0;
    showStatus(Detecting);
    if (delayed)
        reconnectTimer.start(1000);
    else
        connectAndIdentify();
}

void MainWindow::connectAndIdentify()
{
    // worker stays set until its finished handler has run, so no second worker starts beside one
    // that is still ending.
    if (HID_UsbTool::connectDevice() && !worker)
        startIdentifyWorker();
    else
        showStatus(NoDevice);
}

void MainWindow::startIdentifyWorker()
{
    // Set before the thread starts, since the slots connected below act on the link only while
    // this flag is true.
    HID_UsbTool::linkActive = true;
    qDebug() << "~~~~~~~~~~~~USB_Is_connected~~~~~~~~~~";
    DataCommunication *started = createWorker();
    connect(started, &DataCommunication::USB_Closed, this, &MainWindow::SLOT_USB_UnLink);
    // Queued so that the slot runs from the window's event loop: it waits for the worker to end,
    // which the emitting thread could not do for itself.
    connect(started, &DataCommunication::readSysDataOver, this, &MainWindow::SLOT_ReSystemOver, Qt::QueuedConnection);
    started->startIdentify();
    started->start();
}

// Makes the worker without starting it, so the caller can connect its signals first. It has no
// parent; the finished handler deletes it.
DataCommunication *MainWindow::createWorker()
{
    worker = new DataCommunication(nullptr);
    DataCommunication *started = worker;
    connect(started, &QThread::finished, this, [this, started] {
        started->deleteLater();
        // Cleared only if it still points to this thread, so a late finish cannot drop a newer
        // worker.
        if (worker == started)
            worker = nullptr;
        qDebug() << "[free usb server]";
        HID_UsbTool::closeDevice();
    });
    return started;
}

// Does nothing when no worker runs, so callers need not check first.
void MainWindow::stopWorkerThread()
{
    if (worker && worker->isRunning()) {
        worker->stopWorker();
        // The worker uses the shared report buffers until its loop returns (within a poll step);
        // the device must not be closed under it.
        waitForWorkerEnd();
    }
}

void MainWindow::SLOT_ReSystemOver()
{
    const int index = DeviceSysData::modelIndex();
    const bool known = index >= 0 && index < ModelList.size();
    const bool declined = known && ModelList.at(index).firmwareDeclined;
    // The firmware request is skipped when the link is gone, no version was read, the user
    // declined this model's update or a firmware job is on. The model page then follows after two
    // seconds.
    if (!HID_UsbTool::linkActive || DeviceSysData::firmwareVersion().isEmpty() || declined || firmwareMode) {
        QTimer::singleShot(2000, this, [this] { showStatus(ModelInfo); });
    } else if (known && ModelList.at(index).isA2b) {
        showStatus(ModelInfo);
    } else {
        checker->requestFirmwareInfo();
    }
    if (HID_UsbTool::linkActive)
        handleUnLink();
    resetFrameStartTag();
}

void MainWindow::SLOT_USB_UnLink(bool)
{
    if (HID_UsbTool::linkActive)
        handleUnLink();
    firmwareLinkLost();
}

// Ends the current link, then picks what follows: nothing if the model matched or firmware mode is
// on, else the same device with the next start tag, else another device, else the unsupported
// status.
void MainWindow::handleUnLink()
{
    stopWorkerThread();
    HID_UsbTool::closeDevice();
    if (DeviceSysData::modelMatched() || firmwareMode)
        return;
    if (DataCommunication::nextFrameStartTag()) {
        HID_UsbTool::currentDevicePath = HID_UsbTool::lastDevicePath;
        QTimer::singleShot(2000, this, &MainWindow::connectAndIdentify);
        return;
    }
    // Further attached devices: the second of two is not tried, the second of three is.
    HID_UsbTool::findDevices();
    if (HID_UsbTool::devicePathList.size() > 1
        && HID_UsbTool::deviceIndex + 1 < HID_UsbTool::devicePathList.size() - 1) {
        ++HID_UsbTool::deviceIndex;
        connectAndIdentify();
        return;
    }
    // Giving up rewinds both the device index and the start tag, so a later attempt begins from
    // the start.
    HID_UsbTool::deviceIndex = 0;
    resetFrameStartTag();
    showStatus(DeviceNotSupported);
}

void MainWindow::deviceArrived(const QString &path)
{
    // An arrival during a link, a firmware job or a busy spell does not replace the current device
    // path, but still clears noDeviceLeft below.
    if (!HID_UsbTool::linkActive && !firmwareMode && !busy) {
        HID_UsbTool::currentDevicePath = path;
        resetFrameStartTag();
        autoConnect(false);
    }
    noDeviceLeft = false;
}

void MainWindow::deviceRemoved(const QString &path)
{
    if (path.compare(HID_UsbTool::currentDevicePath, Qt::CaseInsensitive) != 0)
        return;
    if (!firmwareMode) {
        deviceGone = true;
        HID_UsbTool::findDevices();
        resetFrameStartTag();
        if (HID_UsbTool::devicePathList.isEmpty()) {
            noDeviceLeft = true;
            showStatus(NoDevice);
        } else {
            // Must be cleared before autoConnect, which refuses to start while a link is active.
            HID_UsbTool::linkActive = false;
            autoConnect(true);
        }
    }
    if (HID_UsbTool::deviceOpen && HID_UsbTool::linkActive) {
        // During a firmware write the device restarts after an enter-update frame and may drop
        // off during the update-mode burst; neither ends the write.
        if (firmwareMode && FirmwareJob::firmwareKind == FirmwareJob::EnterUpdate) {
            // Only the open flag drops here; linkActive and the device path stay as they are for
            // the running write.
            HID_UsbTool::deviceOpen = false;
            return;
        }
        if (firmwareMode && FirmwareJob::firmwareKind == FirmwareJob::BurstKind)
            return;
        qDebug() << "device out!!!";
        HID_UsbTool::deviceIndex = 0;
        SLOT_USB_UnLink();
        HID_UsbTool::currentDevicePath.clear();
        resetFrameStartTag();
    }
}

void MainWindow::refreshModels()
{
    qDebug() << "dev model~~~~~~~~~~~~~~~~";
    // Checked before anything is cleared, so without a network the present tiles and models stay.
    if (!isNetworkAvailable()) {
        showStatus(NetworkUnavailable);
        return;
    }
    DeviceSysData::setModelIndex(0);
    qDeleteAll(tiles);
    tiles.clear();
    // While this list is empty autoConnect does nothing, so no detection starts until models are
    // loaded again.
    ModelList.clear();
    stopWorkerThread();
    checker->requestCatalogue();
}

void MainWindow::on_QBtn_RetryLink_clicked()
{
    if (retryFirmwareUpdate())
        return;
    // The button's text selects the action, so this string must match the one set on the button,
    // translation included; otherwise the click falls through to reconnecting.
    if (ui->QBtn_RetryLink->text() == tr("点击进入")) {
        enterModel(false);
        return;
    }
    setTilesDisabled(false);
    autoConnect(true);
}
