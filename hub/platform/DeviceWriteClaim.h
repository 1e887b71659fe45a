#pragma once
// Marks a device as being written by this process for the whole firmware write, restarts included:
// a locked file per device path in the runtime folder. While a device restarts nobody holds it, so
// every other program that would open it (HidBackend::open) asks here first. The lock goes with
// the process, however it ends.

#include <QString>
#include <QStringList>

class DeviceWriteClaim
{
public:
    // Takes the claim on the device at devicePath; isHeld() says whether it was had.
    explicit DeviceWriteClaim(const QString &devicePath);
    ~DeviceWriteClaim();
    DeviceWriteClaim(const DeviceWriteClaim &) = delete;
    DeviceWriteClaim &operator=(const DeviceWriteClaim &) = delete;

    // False when another write (of this or another process) has the device.
    bool isHeld() const { return held; }
    QString devicePath() const { return path; }

    // True when a process other than this one is writing the device at devicePath.
    static bool claimedElsewhere(const QString &devicePath);
    // Every device path another process is writing now.
    static QStringList claimedPaths();

private:
    QString path;
    int fd = -1;
    bool held = false;
};
