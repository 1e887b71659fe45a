#pragma once
// Identifies one attached DSP as the hub does: opens it exclusively, asks 0x04 (and 0x12 with the
// start tag 0xFF), trying each start tag in turn, and matches the version against the saved
// catalogue in ModelList.

#include "CliExit.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct DeviceReport
{
    QString path;
    int release = 0;
    bool held = false;          // another program holds it
    bool answered = false;      // the device answered its identification
    int startTag = -1;          // the frame start tag it answered to
    QString firmwareVersion;    // as the device answered it
    QString serialNumber;
    QByteArray snBlock;         // the whole serial-number block (0xFF devices)
    QString model;              // "macName" of the saved catalogue's model, empty when none matched
    int modelIndex = -1;
    CliExit exit = ExitOk;
    QString error;              // one line, in the hub's language

    QJsonObject toJson() const;
};

class DeviceProbe
{
public:
    // Fills ModelList from the catalogue the hub saved last.
    static void loadSavedCatalogue();
    // Identifies the device; firstTag (-1: the hub's first) is tried before the other one. A device
    // this program has just released gets firstOpenGraceMs to stop answering "held".
    static DeviceReport identify(const QString &path, int firstTag = -1, int firstOpenGraceMs = 0);
    // Waits until the device is listed (attached) or no longer listed, at most timeoutMs.
    static bool waitForListed(const QString &path, bool listed, int timeoutMs);
    // Opens the device as HID_UsbTool::openDevice() does; a device that reports itself held is asked
    // again for up to graceMs (one this process has just let go of may not have noticed yet).
    static bool open(const QString &path, int graceMs);
    // How long a device this process has just released may still answer "held".
    static constexpr int ReleaseGraceMs = 2000;
};
