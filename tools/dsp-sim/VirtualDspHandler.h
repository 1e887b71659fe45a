#pragma once
// What a virtual DSP does with the reports of the host that holds it.
// Every call comes on the device's own thread; answers go back through VirtualDsp::queueInputReport.

#include <QByteArray>

class VirtualDsp;

class VirtualDspHandler
{
public:
    virtual ~VirtualDspHandler() = default;

    // A host has opened the device (it got the open byte 'K').
    virtual void hostAttached(VirtualDsp &device) { Q_UNUSED(device) }
    // One 65-byte output report of the host: byte 0 the report id, bytes 1..64 data.
    virtual void outputReport(const QByteArray &report, VirtualDsp &device) = 0;
    // The host closed its connection, or the device was unplugged.
    virtual void hostDetached(VirtualDsp &device) { Q_UNUSED(device) }
};
