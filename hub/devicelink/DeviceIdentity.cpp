/*
 * Builds a device's identity from an enumeration entry and matches it against later enumerations,
 * going by port first, then USB serial, then path. returnedAmong() relies on the flag
 * noteSharedSerial() sets, so that has to run beforehand. No match and an ambiguous match both
 * come back as a default entry.
 */
#include "DeviceIdentity.h"

#include <algorithm>

DeviceIdentity DeviceIdentity::listed(const HidInterfaceInfo &info)
{
    DeviceIdentity identity;
    identity.path = info.path;
    identity.port = info.port;
    identity.usbSerial = info.serialNumber;
    return identity;
}

void DeviceIdentity::noteSharedSerial(const QList<HidInterfaceInfo> &listed)
{
    // The entry at this path is skipped, or the device would count as its own twin.
    usbSerialShared = !usbSerial.isEmpty() && std::any_of(listed.cbegin(), listed.cend(), [this](const HidInterfaceInfo &other) {
        return other.path != path && other.serialNumber == usbSerial;
    });
}

bool DeviceIdentity::sameUsbDevice(const HidInterfaceInfo &now) const
{
    if (!port.isEmpty())
        return atItsPort(now);
    if (!usbSerial.isEmpty())
        return now.serialNumber == usbSerial;
    return now.path == path;
}

HidInterfaceInfo DeviceIdentity::returnedAmong(const QList<HidInterfaceInfo> &listed) const
{
    QList<const HidInterfaceInfo *> atPort;
    QList<const HidInterfaceInfo *> withSerial;
    for (const HidInterfaceInfo &device : listed) {
        if (atItsPort(device))
            atPort << &device;
        if (!usbSerial.isEmpty() && device.serialNumber == usbSerial)
            withSerial << &device;
    }
    if (!port.isEmpty() && !atPort.isEmpty())
        return atPort.size() == 1 ? *atPort.first() : HidInterfaceInfo();
    // At another port only by a serial number no other attached device has, nor had.
    if (!usbSerial.isEmpty() && !usbSerialShared)
        return withSerial.size() == 1 ? *withSerial.first() : HidInterfaceInfo();
    // The path is compared only when the port is unknown and the serial is empty or shared.
    if (!port.isEmpty())
        return HidInterfaceInfo();
    for (const HidInterfaceInfo &device : listed) {
        if (device.path == path)
            return device;
    }
    return HidInterfaceInfo();
}
