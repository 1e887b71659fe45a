/*
 * Chooses on each call between two sources of HID devices, the virtual folder when one is set and
 * the real nodes otherwise, and never mixes them. list() and describe() turn either source into
 * the same record of path, port and serial number. open() first asks DeviceWriteClaim whether
 * another process is writing the device, and only then hands over to the backend that opens it. No
 * result is kept between calls, so each one looks at the devices anew.
 */
#include "HidBackend.h"

#include "DeviceWriteClaim.h"
#include "HidrawDevice.h"
#include "HidrawUsbLookup.h"
#include "VirtualHidDevice.h"
#include "VirtualHidFolder.h"

#include <QDir>
#include <QFileInfo>

#include <hidapi.h>

QString HidBackend::virtualDeviceDir()
{
    const QString dir = qEnvironmentVariable("ZORIX_VIRTUAL_HID_DIR");
    // Absolute and cleaned, so that describe() and open() can compare it as text with the folder
    // of a path; a trailing slash or ".." in the variable makes no difference.
    return dir.isEmpty() ? QString() : QDir::cleanPath(QDir(dir).absolutePath());
}

QStringList HidBackend::enumerate(quint16 vendorId, quint16 productId, quint16 release)
{
    QStringList paths;
    for (const HidInterfaceInfo &device : list(vendorId, productId, release))
        paths << device.path;
    return paths;
}

QList<HidInterfaceInfo> HidBackend::list(quint16 vendorId, quint16 productId, quint16 release)
{
    QList<HidInterfaceInfo> listed;
    const QString dir = virtualDeviceDir();
    if (!dir.isEmpty()) {
        for (const VirtualHidFolder::Entry &entry : VirtualHidFolder::list(dir)) {
            if (entry.vendorId == vendorId && entry.productId == productId && entry.release == release)
                listed.append({entry.path, entry.port, entry.serialNumber});
        }
        return listed;
    }
    QStringList paths;
    const HidrawUsbLookup usb;
    hid_device_info *devices = hid_enumerate(vendorId, productId);
    for (const hid_device_info *d = devices; d; d = d->next) {
        // One node can be listed once per top-level collection; keep its first place.
        const QString path = QString::fromLocal8Bit(d->path);
        // hid_enumerate filters by vendor and product only, so the release is compared here.
        if (d->release_number != release || paths.contains(path))
            continue;
        paths << path;
        listed.append({path, usb.find(path).port,
                       d->serial_number ? QString::fromWCharArray(d->serial_number) : QString()});
    }
    // The texts needed were copied into QStrings above, so nothing points into the list any more.
    hid_free_enumeration(devices);
    return listed;
}

HidInterfaceInfo HidBackend::describe(const QString &path)
{
    HidInterfaceInfo info;
    const QString dir = virtualDeviceDir();
    if (!dir.isEmpty()) {
        VirtualHidFolder::Entry entry;
        const QFileInfo file(path);
        // A path outside the virtual folder leaves info empty, which callers read as nothing
        // attached, even if a real node exists there.
        if (file.isAbsolute() && QDir::cleanPath(file.absolutePath()) == dir && VirtualHidFolder::describe(path, &entry))
            info = {entry.path, entry.port, entry.serialNumber};
        return info;
    }
    const HidrawUsbLookup::Usb usb = HidrawUsbLookup().find(path);
    if (usb.found)
        info = {path, usb.port, usb.serialNumber};
    return info;
}

QStringList HidBackend::allInterfaces()
{
    QStringList paths;
    const QString dir = virtualDeviceDir();
    if (!dir.isEmpty()) {
        for (const VirtualHidFolder::Entry &entry : VirtualHidFolder::list(dir))
            paths << entry.path;
        return paths;
    }
    // Zero for both ids matches every vendor and product.
    hid_device_info *devices = hid_enumerate(0, 0);
    for (const hid_device_info *d = devices; d; d = d->next) {
        const QString path = QString::fromLocal8Bit(d->path);
        if (!paths.contains(path))
            paths << path;
    }
    hid_free_enumeration(devices);
    return paths;
}

std::unique_ptr<HidDevice> HidBackend::open(const QString &path, HidOpenFailure *failure)
{
    // Gives the code below a place to write the reason, so it need not check for null each time.
    HidOpenFailure ignored = HidOpenFailure::None;
    if (!failure)
        failure = &ignored;
    *failure = HidOpenFailure::Missing;
    // A device another program is writing stays its own while it restarts and nobody holds it.
    if (DeviceWriteClaim::claimedElsewhere(path)) {
        *failure = HidOpenFailure::Held;
        return nullptr;
    }
    const QString dir = virtualDeviceDir();
    if (dir.isEmpty())
        return HidrawDevice::open(path, failure);
    // Only the devices of the virtual folder exist while it is in use.
    VirtualHidFolder::Entry entry;
    // Only a path directly in the virtual folder whose name parses reaches the backend; any other
    // returns null with the reason still Missing.
    const QFileInfo info(path);
    if (!info.isAbsolute() || QDir::cleanPath(info.absolutePath()) != dir
        || !VirtualHidFolder::parseName(info.fileName(), &entry))
        return nullptr;
    return VirtualHidDevice::open(path, failure);
}
