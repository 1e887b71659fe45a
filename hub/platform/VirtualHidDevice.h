#pragma once
// A virtual DSP device reached over its Unix stream socket; reports travel as 65-byte records.

#include "HidDevice.h"

#include <QByteArray>

#include <memory>

class VirtualHidDevice : public HidDevice
{
public:
    // How long the device may take to answer a connection with its open byte.
    static constexpr int OpenAnswerMs = 1000;

    // Connects and waits for the open byte: 'K' holds the device; 'B', end of stream or silence refuse it.
    static std::unique_ptr<HidDevice> open(const QString &socketPath, HidOpenFailure *failure = nullptr);

protected:
    HidIoResult doWrite(const unsigned char *report, qint64 deadlineMs) override;
    HidIoResult doRead(unsigned char *report, qint64 deadlineMs) override;
    void doPurge() override;

private:
    using HidDevice::HidDevice;
    // Sends what is left of a record that an earlier write could not finish in time.
    HidIoResult flushPending(qint64 deadlineMs);

    QByteArray m_pendingOut; // unsent tail of a record; sent first so the record stream stays aligned
    QByteArray m_input;      // received bytes not yet handed over as a whole record
};
