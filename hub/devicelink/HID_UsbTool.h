#pragma once
// The one device link of the process: finds the DSP among the HID devices, opens it, records the
// path in use, and carries the report buffers and flags shared with the communication worker.

#include "HidDevice.h"

#include <QObject>
#include <QStringList>

#include <atomic>

class DeviceWatcher;

class HID_UsbTool : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Identity of the DSP devices this hub talks to.
    static constexpr quint16 VendorId = 0x0483;
    static constexpr quint16 ProductId = 0x5750;
    static constexpr quint16 ReleaseNumber = 0x0200;
    static constexpr int reportLength = 65;

    enum class ReportResult { Ok, Timeout, Lost };

    static QStringList devicePathList;
    static QString currentDevicePath;
    static QString lastDevicePath;
    static int deviceIndex;
    static std::atomic<bool> deviceOpen;
    static std::atomic<bool> linkActive;
    static unsigned char inputReport[reportLength];
    static unsigned char outputReport[reportLength];
    // Why the last openDevice() failed (None after a success).
    static HidOpenFailure openFailure;
    // The "USB" settings record is the hub's note of the device it uses; other programs on the same
    // settings (the command line) switch this off and neither write nor clear it.
    static bool keepsUsbRecord;

    // Closes the handle (not while a worker holds the link) and lists the attached devices;
    // nothing found resets the "USB" record.
    static bool findDevices();
    // True when a fresh enumeration of our vendor, product and release lists the path.
    static bool isOurDevice(const QString &path);
    // Keeps a free currentDevicePath, else takes the first free listed device.
    static bool selectDevice();
    // Lets go of the device and opens entry deviceIndex of a fresh enumeration.
    static bool reopenByIndex();
    // Selects and opens a free device; falls back to any listed free device that opens.
    static bool connectDevice();
    // Lets go of the open handle, then opens currentDevicePath exclusively and records it under "Path".
    static bool openDevice();
    // Always true; clears the buffers, flags and "Path" record (logs only when a handle was open).
    static bool closeDevice();
    static void clearSavedPath();
    // A path is in use when it is the recorded "Path".
    static bool isFreePath(const QString &path);
    // Clears the "USB" settings group and writes "Name" = "ZORIX".
    static void resetSettings();

    // Starts the arrival/removal notifications (once); connect to deviceWatcher()'s signals.
    static void registerDeviceNotify();
    static DeviceWatcher *deviceWatcher();

    // Report I/O of the worker and the firmware writer; Lost when no device is open.
    // Sends outputReport (byte 0 forced to 0); the wait ends early once *cancel turns true.
    static ReportResult writeReport(int timeoutMs, const std::atomic<bool> *cancel = nullptr);
    static ReportResult readReport(int timeoutMs);  // fills inputReport, byte 0 = 0
    static void purge();                            // drains pending input

    // True while a device handle is open.
    static bool handleValid();

private:
    // Closes the handle without the purge, the log line and the flag changes of closeDevice().
    static void dropHandle();
    static void clearReports();
};
