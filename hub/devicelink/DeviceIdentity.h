#pragma once
// Which DSP a device is, beyond where it sits now: its USB port and serial number and what its
// identification answered. A device path only says where a device is at the moment; whatever
// follows a DSP across its own restarts (a firmware write, its claim, a retry) follows this.

#include "HidBackend.h"

#include <QList>
#include <QString>

struct DeviceIdentity
{
    QString path;         // where it is now
    QString port;         // USB port ("1-2.3"); empty when it cannot be told
    QString usbSerial;    // the USB device's own serial number; may be empty
    // Another device attached beside it carries the same USB serial (devices of one make may all
    // have one): the serial then tells it apart from nothing, and only its port finds it again.
    bool usbSerialShared = false;
    int startTag = -1;    // the frame start tag it answered its identification to
    QString model;        // the catalogue's "macName"; empty when none matched
    QString version;      // the firmware version it answered
    QString serialNumber; // from its serial-number block (start tag 0xFF); empty otherwise

    // Where the device is, as the enumeration lists it now (the identification fields stay empty).
    static DeviceIdentity listed(const HidInterfaceInfo &info);

    // The listed device that is this one come back from a restart (its path empty when none
    // certainly is): one at the same port (with the same USB serial when it had one), else the only
    // device with its USB serial number, when no other device shares it. One with neither port nor
    // serial is only found at its path.
    HidInterfaceInfo returnedAmong(const QList<HidInterfaceInfo> &listed) const;
    // Takes the place where it was found again (path and port; the serial is the same).
    void movedTo(const HidInterfaceInfo &found)
    {
        path = found.path;
        port = found.port;
    }
    // The same device as now: at its port with its USB serial (by the serial alone when the port is
    // not known).
    bool sameUsbDevice(const HidInterfaceInfo &now) const;
    // Notes whether another listed device carries its USB serial.
    void noteSharedSerial(const QList<HidInterfaceInfo> &listed);

    // The identification after a write names the same DSP: same model and serial number.
    bool sameDsp(const DeviceIdentity &after) const
    {
        return model == after.model && serialNumber == after.serialNumber;
    }
    // The USB side of the identity, as the enumeration would list it.
    HidInterfaceInfo usbDevice() const { return {path, port, usbSerial}; }

private:
    // At its known port, with its USB serial when it has one.
    bool atItsPort(const HidInterfaceInfo &device) const
    {
        return !port.isEmpty() && device.port == port && (usbSerial.isEmpty() || device.serialNumber == usbSerial);
    }
};
