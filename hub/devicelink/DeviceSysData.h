#pragma once
// System data of the connected device (version text, recognised model, serial-number block),
// filled by the communication worker and read by the GUI thread; every access is locked.

#include <QByteArray>
#include <QString>

class DeviceSysData
{
public:
    static constexpr int VersionLength = 11;
    static constexpr int SnBlockSize = 64;

    // Answer to command 0x04, at most 11 characters; empty when no catalogue model matched.
    static QString firmwareVersion();
    static void setFirmwareVersion(const QString &version);
    // The version text as the device last answered it, kept also when no catalogue model matched.
    static QString answeredVersion();
    static void setAnsweredVersion(const QString &version);

    // Index of the recognised model in the catalogue (also moved by the main window on selection).
    static int modelIndex();
    static void setModelIndex(int index);

    static bool modelMatched();
    static void setModelMatched(bool matched);

    // Answer to command 0x12: 64 bytes, all zero until a block has been read in this run.
    static QByteArray snBlock();
    // Overwrites the start of the block; the remaining bytes keep their value.
    static void storeSnBytes(const QByteArray &bytes);

    // Back to the state of a fresh run.
    static void clear();
};

// Serial number held in bytes 8..47 of the serial-number block, up to the first zero byte.
QString serialNumber();
