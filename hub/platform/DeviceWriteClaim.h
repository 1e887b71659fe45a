#pragma once
// Marks a device as being written by this process for the whole firmware write, restarts included:
// a locked file per physical device (its USB port, or its path where the port cannot be told) in the
// folder every program of this user shares (RuntimeFolder::sharedPath), whatever its environment.
// While a device restarts nobody holds it, and it may come back at another node, so every other
// program that would open it (HidBackend::open) asks here first. The lock goes with the process,
// however it ends.

#include "HidBackend.h"

#include <QString>
#include <QStringList>

class DeviceWriteClaim
{
public:
    // Takes the claim on the device; isHeld() says whether it was had.
    explicit DeviceWriteClaim(const HidInterfaceInfo &device);
    // Takes the claim on the device attached at devicePath (on the path alone when none is).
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
    // The device came back from a restart at another node of the same port: the claim notes it there.
    void movedTo(const QString &devicePath);

    // What a claim on the device is held on: its port where known, else its path.
    static QString keyOf(const HidInterfaceInfo &device);
    // True when a process other than this one is writing the device at devicePath (or, while
    // nothing is attached there, the device a claim last noted there).
    static bool claimedElsewhere(const QString &devicePath);
    // The device paths the claims of other processes last noted.
    static QStringList claimedPaths();

private:
    void notePath();

    QString key;
    QString path;
    int fd = -1;
    Outcome outcome = Outcome::WrittenElsewhere;
};
