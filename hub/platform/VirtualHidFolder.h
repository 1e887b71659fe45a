#pragma once
// The folder of virtual devices: one socket "VVVV_PPPP_RRRR_LABEL.sock" per attached device.
//
// Beside a socket may lie "VVVV_PPPP_RRRR_LABEL.usb", the USB side of the device: UTF-8 lines
// "port=<text>" (where it is plugged, as a USB device's sysfs name) and "serial=<text>" (the USB
// device's own serial number), each optional, other lines ignored. A simulator writes it (temporary
// file, then rename) before its socket appears and removes it after its socket has gone. It is read
// as outside input: a regular file of this user's own, at most 4 KiB, opened without following a
// link and without waiting; a file that fails any of that, or has a control character in a value,
// counts as absent. Without it the port is the socket's label and the serial number empty.

#include <QByteArray>
#include <QString>
#include <QVector>

class VirtualHidFolder
{
public:
    static constexpr int MaxUsbFileSize = 4096;

    struct Entry
    {
        QString path; // absolute socket path, the device path
        QString label;
        quint16 vendorId = 0;
        quint16 productId = 0;
        quint16 release = 0;
        QString port;         // from the side file, else the label
        QString serialNumber; // from the side file, else empty
    };

    // What a side file says; empty texts for lines it does not have.
    struct UsbSide
    {
        QString port;
        QString serialNumber;
    };

    // Parses a device socket name; false for any other file name.
    static bool parseName(const QString &fileName, Entry *entry);
    // The attached devices of the folder (sockets with a device name), in byte order of their names,
    // each with its port and serial number.
    static QVector<Entry> list(const QString &dir);
    // The attached device at this socket path, with its port and serial number; false when there is none.
    static bool describe(const QString &socketPath, Entry *entry);

    // The side file of a device socket.
    static QString usbFilePath(const QString &socketPath);
    // Parses a side file's bytes; false when they are refused (not UTF-8, too long, a control
    // character in a value).
    static bool parseUsbSide(const QByteArray &bytes, UsbSide *side);
    // Reads and parses the side file; false when it is absent or refused.
    static bool readUsbSide(const QString &filePath, UsbSide *side);
};
