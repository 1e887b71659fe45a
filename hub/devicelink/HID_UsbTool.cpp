#include "HID_UsbTool.h"

#include "DeviceWatcher.h"
#include "HidBackend.h"
#include "appglobals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QSettings>

#include <cstring>
#include <memory>
#include <mutex>

QStringList HID_UsbTool::devicePathList;
QString HID_UsbTool::currentDevicePath;
QString HID_UsbTool::lastDevicePath;
int HID_UsbTool::deviceIndex = 0;
std::atomic<bool> HID_UsbTool::deviceOpen{false};
std::atomic<bool> HID_UsbTool::linkActive{false};
unsigned char HID_UsbTool::inputReport[HID_UsbTool::reportLength] = {};
unsigned char HID_UsbTool::outputReport[HID_UsbTool::reportLength] = {};
HidOpenFailure HID_UsbTool::openFailure = HidOpenFailure::None;
bool HID_UsbTool::keepsUsbRecord = true;

namespace {

// The open device. The GUI thread swaps it, the worker does I/O on its own reference, so a close
// while a read is waiting wakes that read (it reports Lost) instead of pulling the descriptor away.
std::mutex handleMutex;
std::shared_ptr<HidDevice> handle;
QPointer<DeviceWatcher> watcher;

std::shared_ptr<HidDevice> currentHandle()
{
    std::lock_guard<std::mutex> lock(handleMutex);
    return handle;
}

std::shared_ptr<HidDevice> takeHandle()
{
    std::lock_guard<std::mutex> lock(handleMutex);
    return std::move(handle);
}

QSettings usbRecord()
{
    return hubSettings(QStringLiteral("USB"));
}

HID_UsbTool::ReportResult toReportResult(HidIoResult result)
{
    switch (result) {
    case HidIoResult::Ok: return HID_UsbTool::ReportResult::Ok;
    case HidIoResult::Timeout: return HID_UsbTool::ReportResult::Timeout;
    case HidIoResult::Lost: break;
    }
    return HID_UsbTool::ReportResult::Lost;
}

} // namespace

bool HID_UsbTool::handleValid()
{
    return currentHandle() != nullptr;
}

void HID_UsbTool::dropHandle()
{
    if (std::shared_ptr<HidDevice> device = takeHandle())
        device->close();
}

void HID_UsbTool::clearReports()
{
    std::memset(inputReport, 0, sizeof inputReport);
    std::memset(outputReport, 0, sizeof outputReport);
}

void HID_UsbTool::resetSettings()
{
    if (!keepsUsbRecord)
        return;
    QSettings record = usbRecord();
    record.clear();
    record.setValue(QStringLiteral("Name"), QStringLiteral("ZORIX"));
}

bool HID_UsbTool::findDevices()
{
    // The handle of a running link belongs to its worker; pulling it away would leave the worker
    // talking to nothing while the flags still say the device is open.
    if (!linkActive) {
        dropHandle();
        deviceOpen = false;
    }
    devicePathList = HidBackend::enumerate(VendorId, ProductId, ReleaseNumber);
    if (devicePathList.isEmpty()) {
        resetSettings();
        deviceOpen = false;
        return false;
    }
    return true;
}

bool HID_UsbTool::isOurDevice(const QString &path)
{
    return HidBackend::enumerate(VendorId, ProductId, ReleaseNumber).contains(path);
}

bool HID_UsbTool::selectDevice()
{
    if (!currentDevicePath.isEmpty() && isFreePath(currentDevicePath))
        return true;
    if (!findDevices())
        return false;
    for (const QString &path : qAsConst(devicePathList)) {
        if (isFreePath(path)) {
            currentDevicePath = path;
            return true;
        }
    }
    currentDevicePath.clear();
    return false;
}

bool HID_UsbTool::reopenByIndex()
{
    clearSavedPath();
    dropHandle();
    clearReports();
    findDevices();
    if (deviceIndex >= 0 && deviceIndex < devicePathList.size()) {
        currentDevicePath = devicePathList.at(deviceIndex);
        return openDevice();
    }
    return false;
}

bool HID_UsbTool::connectDevice()
{
    if (selectDevice()) {
        // A further device is opened by its index straight away: opening the selected one first
        // and letting go of it again would show that device a host coming and going.
        if ((deviceIndex == 0 && openDevice()) || reopenByIndex()) {
            lastDevicePath = currentDevicePath;
            return true;
        }
    }
    const QStringList candidates = devicePathList;
    for (const QString &path : candidates) {
        if (!isFreePath(path))
            continue;
        currentDevicePath = path;
        if (openDevice())
            return true;
    }
    currentDevicePath.clear();
    return false;
}

bool HID_UsbTool::openDevice()
{
    // The lock that makes a handle exclusive is the handle's own: one left open here would hold the
    // device against this very reopen (a device that did not really restart, or came back under the
    // same node). It goes first; a worker still reading through it finds the device lost.
    dropHandle();
    std::unique_ptr<HidDevice> opened = HidBackend::open(currentDevicePath, &openFailure);
    if (!opened) {
        deviceOpen = false;
        return false;
    }
    opened->purge();
    {
        std::lock_guard<std::mutex> lock(handleMutex);
        handle = std::move(opened);
    }
    deviceOpen = true;
    if (!keepsUsbRecord)
        return true;
    QSettings record = usbRecord();
    if (record.status() == QSettings::NoError)
        record.setValue(QStringLiteral("Path"), currentDevicePath);
    return true;
}

bool HID_UsbTool::closeDevice()
{
    if (std::shared_ptr<HidDevice> device = takeHandle()) {
        device->purge();
        const int closeError = device->close();
        qDebug() << "~~~~~~~~~~CloseUSB~~~~~~~~~" << closeError;
        clearReports();
    }
    linkActive = false;
    deviceOpen = false;
    clearSavedPath();
    return true;
}

void HID_UsbTool::clearSavedPath()
{
    if (!keepsUsbRecord)
        return;
    QSettings record = usbRecord();
    if (!record.value(QStringLiteral("Path")).toString().isEmpty())
        record.remove(QStringLiteral("Path"));
}

bool HID_UsbTool::isFreePath(const QString &path)
{
    QSettings record = usbRecord();
    if (record.status() != QSettings::NoError) {
        record.setValue(QStringLiteral("Path"), path);
        return true;
    }
    return record.value(QStringLiteral("Path")).toString() != path;
}

void HID_UsbTool::registerDeviceNotify()
{
    if (!watcher)
        watcher = new DeviceWatcher(QCoreApplication::instance());
}

DeviceWatcher *HID_UsbTool::deviceWatcher()
{
    return watcher.data();
}

HID_UsbTool::ReportResult HID_UsbTool::writeReport(int timeoutMs, const std::atomic<bool> *cancel)
{
    const std::shared_ptr<HidDevice> device = currentHandle();
    if (!device)
        return ReportResult::Lost;
    outputReport[0] = 0;
    return toReportResult(device->writeReport(outputReport, timeoutMs, cancel));
}

HID_UsbTool::ReportResult HID_UsbTool::readReport(int timeoutMs)
{
    const std::shared_ptr<HidDevice> device = currentHandle();
    if (!device)
        return ReportResult::Lost;
    return toReportResult(device->readReport(inputReport, timeoutMs));
}

void HID_UsbTool::purge()
{
    if (const std::shared_ptr<HidDevice> device = currentHandle())
        device->purge();
}
