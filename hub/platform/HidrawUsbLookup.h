#pragma once
// Looks up in udev which USB device a hidraw node belongs to: its port (the USB device's sysfs name,
// "1-2.3") and the serial number its HID interface announces. One udev context for many look-ups.

#include <QString>

struct udev;

class HidrawUsbLookup
{
public:
    HidrawUsbLookup();
    ~HidrawUsbLookup();
    HidrawUsbLookup(const HidrawUsbLookup &) = delete;
    HidrawUsbLookup &operator=(const HidrawUsbLookup &) = delete;

    struct Usb
    {
        bool found = false;   // a hidraw device with this node is attached
        QString port;         // empty when the node is not on USB, or udev cannot tell
        QString serialNumber; // empty when the interface has none
    };

    // The node "/dev/hidrawN" as udev knows it now.
    Usb find(const QString &node) const;

private:
    struct udev *m_udev;
};
