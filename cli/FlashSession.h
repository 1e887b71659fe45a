#pragma once
// zorix-cli's front end of the firmware write: runs the hub's write engine on one identified device
// until the device is back with its new firmware, and says how it ended as a device report.

#include "DeviceProbe.h"

#include <functional>
#include <memory>

class DeviceWriteClaim;

class FlashSession
{
public:
    // Called on every answered frame: frames answered so far and the total.
    using Progress = std::function<void(int done, int total)>;

    // Writes the loaded FirmwareJob into the device identified as before (before.startTag set),
    // holding claim (held on it) until the write has ended. Returns the device after the write: its
    // answer to the identification that follows, or, when the write failed, the error with the
    // version unknown.
    static DeviceReport write(const DeviceReport &before, std::unique_ptr<DeviceWriteClaim> claim,
                              const Progress &progress);
};
