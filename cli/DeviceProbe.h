#pragma once
// Identifies one attached DSP as the hub does: opens it exclusively, asks 0x04 (and 0x12 with the
// start tag 0xFF), trying each start tag in turn, and matches the version against the saved
// catalogue in ModelList.

#include "CliExit.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

struct DeviceReport
{
    QString path;
    QString port;               // the USB port it is plugged into; empty when it cannot be told
    QString usbSerial;          // the USB device's own serial number; may be empty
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
    bool lastWriteInterrupted = false; // the write history's last write of it did not come to a good end

    // The device's fields of the JSON schema (absent values null).
    QJsonObject toJson() const;
    // The same with the fields of a write's result: ok, exitCode, previousVersion, offeredVersion (null).
    QJsonObject toResultJson(const QString &previousVersion) const;
};

class DeviceProbe
{
public:
    enum class Announce { Nothing, EachLine };
    // Identifies every device at once, one child process each ("zorix-cli identify-device"), and
    // returns the reports in the order of paths. EachLine tells each identified device on stderr as it answers.
    static QList<DeviceReport> identifyAll(const QStringList &paths, Announce announce);
    // The child's side: identifies the device and prints "report <compact JSON>"; returns its code.
    static int runChild(const QString &path);

    // Fills ModelList from the catalogue the hub saved last.
    static void loadSavedCatalogue();
    // Identifies the device; firstTag (-1: the hub's first) is tried before the other one. A device
    // this program has just released gets firstOpenGraceMs to stop answering "held".
    static DeviceReport identify(const QString &path, int firstTag = -1, int firstOpenGraceMs = 0);
    // Opens the device as HID_UsbTool::openDevice() does; a device that reports itself held is asked
    // again for up to graceMs (one this process has just let go of may not have noticed yet).
    static bool open(const QString &path, int graceMs);
};
