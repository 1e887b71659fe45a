#pragma once
// A USB HID device opened through its hidraw node, held exclusively with an advisory lock.

#include "HidDevice.h"

#include <memory>

class HidrawDevice : public HidDevice
{
public:
    // Opens the node read/write, non-blocking, and takes the exclusive lock; null when either fails.
    static std::unique_ptr<HidDevice> open(const QString &path, HidOpenFailure *failure = nullptr);

protected:
    HidIoResult doWrite(const unsigned char *report, qint64 deadlineMs) override;
    HidIoResult doRead(unsigned char *report, qint64 deadlineMs) override;
    void doPurge() override;

private:
    using HidDevice::HidDevice;
};
