#include "HidrawUsbLookup.h"

#include <QFile>
#include <QFileInfo>

#include <libudev.h>

HidrawUsbLookup::HidrawUsbLookup()
    : m_udev(udev_new())
{
}

HidrawUsbLookup::~HidrawUsbLookup()
{
    if (m_udev)
        udev_unref(m_udev);
}

HidrawUsbLookup::Usb HidrawUsbLookup::find(const QString &node) const
{
    Usb usb;
    const QByteArray sysname = QFile::encodeName(QFileInfo(node).fileName());
    if (!m_udev || sysname.isEmpty())
        return usb;
    udev_device *hidraw = udev_device_new_from_subsystem_sysname(m_udev, "hidraw", sysname.constData());
    if (!hidraw)
        return usb;
    // The name alone could be another folder's: the device must be the one at this path.
    const char *devnode = udev_device_get_devnode(hidraw);
    usb.found = devnode && QFile::decodeName(devnode) == node;
    if (usb.found) {
        // Parents belong to the child and go with it.
        if (udev_device *device = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device")) {
            if (const char *name = udev_device_get_sysname(device))
                usb.port = QString::fromUtf8(name);
        }
        // The serial number as hidapi reads it: the HID interface's "uniq".
        if (udev_device *hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr)) {
            if (const char *uniq = udev_device_get_property_value(hid, "HID_UNIQ"))
                usb.serialNumber = QString::fromUtf8(uniq);
        }
    }
    udev_device_unref(hidraw);
    return usb;
}
