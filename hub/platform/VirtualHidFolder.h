#pragma once
// The folder of virtual devices: one socket "VVVV_PPPP_RRRR_LABEL.sock" per attached device.

#include <QString>
#include <QVector>

class VirtualHidFolder
{
public:
    struct Entry
    {
        QString path; // absolute socket path, the device path
        quint16 vendorId = 0;
        quint16 productId = 0;
        quint16 release = 0;
    };

    // Parses a device socket name; false for any other file name.
    static bool parseName(const QString &fileName, Entry *entry);
    // The attached devices of the folder (sockets with a device name), in byte order of their names.
    static QVector<Entry> list(const QString &dir);
};
