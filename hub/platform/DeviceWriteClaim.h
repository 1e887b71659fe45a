#pragma once
// Marks a device as being written by this process for the whole firmware write, restarts included:
// a locked file per device path in the folder every program of this user shares
// (RuntimeFolder::sharedPath), whatever its environment. While a device restarts nobody holds it, so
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

    enum class Outcome {
        Held,
        WrittenElsewhere, // another write (of this or another process) has the device
        NoPlace,          // there is no private folder to claim it in: nobody could be told
    };

    // False when the claim was not had; the device must not be written then.
    bool isHeld() const { return outcome == Outcome::Held; }
    Outcome result() const { return outcome; }
    QString devicePath() const { return path; }

    // True when a process other than this one is writing the device at devicePath.
    static bool claimedElsewhere(const QString &devicePath);
    // Every device path another process is writing now.
    static QStringList claimedPaths();

private:
    QString path;
    int fd = -1;
    Outcome outcome = Outcome::WrittenElsewhere;
};
