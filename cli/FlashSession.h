#pragma once
// Writes the loaded FirmwareJob into one identified device with the hub's writer: the device's own
// start tag, the worker's firmware step, the reopen after each restart, done only on the final
// answer; then waits for the device to come back and identifies it again.

#include "DeviceProbe.h"

#include <functional>

class FlashSession
{
public:
    // Called on every answered frame: frames answered so far and the total.
    using Progress = std::function<void(int done, int total)>;

    // How long the restarted device may take to be listed again after the final answer.
    static constexpr int ComeBackMs = 30000;
    // How long it may take to go away for that restart.
    static constexpr int GoAwayMs = 3000;
    // How much longer than the restart pause a restarting device may take to be listed again.
    static constexpr int ReopenGraceMs = 5000;

    // The device must have been identified (before.startTag). Returns the device after the write.
    static DeviceReport write(const DeviceReport &before, const Progress &progress);
};
