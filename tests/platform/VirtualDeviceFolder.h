#pragma once
// A fresh device folder for one test, named in ZORIX_VIRTUAL_HID_DIR, and the virtual DSPs attached to it.

#include "VirtualDsp.h"

#include <QTemporaryDir>
#include <QtGlobal>

#include <memory>
#include <vector>

class VirtualDeviceFolder
{
public:
    VirtualDeviceFolder() { qputenv("ZORIX_VIRTUAL_HID_DIR", dir.path().toLocal8Bit()); }

    bool isValid() const { return dir.isValid(); }
    QString path() const { return dir.path(); }
    QString filePath(const QString &name) const { return dir.filePath(name); }

    // Attaches a DSP with this label and identity; the test cannot go on without it.
    VirtualDsp &add(const QString &label, quint16 release = 0x0200, quint16 productId = 0x5750)
    {
        devices.push_back(std::make_unique<VirtualDsp>(dir.path(), label, 0x0483, productId, release));
        VirtualDsp &device = *devices.back();
        if (!device.plug())
            qFatal("cannot attach %s: %s", qPrintable(device.path()), qPrintable(device.errorString()));
        return device;
    }

    // Unplugs every device attached through add().
    void detachAll() { devices.clear(); }

private:
    QTemporaryDir dir;
    std::vector<std::unique_ptr<VirtualDsp>> devices;
};
