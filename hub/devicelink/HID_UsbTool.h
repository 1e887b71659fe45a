#pragma once
// The one device link of the process: finds the DSP among the HID devices, opens it, records the
// path in use, and carries the report buffers and flags shared with the communication worker.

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

    static bool findDevices();
    static bool selectDevice();
    static bool reopenByIndex();
    static bool connectDevice();
    static bool openDevice();
    static bool closeDevice();
    static void clearSavedPath();
    static bool isFreePath(const QString &path);
    // Clears the "USB" settings group and writes "Name" = "ZORIX".
    static void resetSettings();

    // Starts the arrival/removal notifications (once); connect to deviceWatcher()'s signals.
    static void registerDeviceNotify();
    static DeviceWatcher *deviceWatcher();

    // Report I/O of the worker and the firmware writer; Lost when no device is open.
    static ReportResult writeReport(int timeoutMs); // sends outputReport, byte 0 forced to 0
    static ReportResult readReport(int timeoutMs);  // fills inputReport, byte 0 = 0
    static void purge();                            // drains pending input

    static bool handleValid();

private:
    // Closes the handle without the purge, the log line and the flag changes of closeDevice().
    static void dropHandle();
    static void clearReports();
};
