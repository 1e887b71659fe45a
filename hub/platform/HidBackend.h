#pragma once
// The HID facility of the platform: enumeration and opening, over USB (hidraw) or virtual devices.
// ZORIX_VIRTUAL_HID_DIR names a folder of virtual devices; when it is set, only those are used.

#include "HidDevice.h"

#include <QList>
#include <QStringList>

#include <memory>

// One attached interface as the enumeration lists it.
struct HidInterfaceInfo
{
    QString path;
    // Where the device is plugged: the USB device's sysfs name ("1-2.3"), the same for every node it
    // gets at that port; empty when it cannot be told. A virtual device's comes from its side file,
    // else it is its label (see VirtualHidFolder.h).
    QString port;
    QString serialNumber; // the USB device's own; empty when it has none
};

class HidBackend
{
public:
    // Folder of the virtual devices, absolute; empty when USB HID is used.
    static QString virtualDeviceDir();
    static bool usesVirtualDevices() { return !virtualDeviceDir().isEmpty(); }

    // Paths of the attached devices with exactly this identity, in enumeration order.
    static QStringList enumerate(quint16 vendorId, quint16 productId, quint16 release);
    // The same listing with each device's port and serial number.
    static QList<HidInterfaceInfo> list(quint16 vendorId, quint16 productId, quint16 release);
    // The attached HID interface at path, whatever its identity, with its port and serial number;
    // its path is empty when nothing is attached there.
    static HidInterfaceInfo describe(const QString &path);
    // Paths of every attached HID interface, whatever its identity (for arrival and removal).
    static QStringList allInterfaces();
    // Opens the device for exclusive report I/O; null when it is missing or held elsewhere (opened,
    // or being written, by another program), and then *failure (when given) says which.
    static std::unique_ptr<HidDevice> open(const QString &path, HidOpenFailure *failure = nullptr);
};
