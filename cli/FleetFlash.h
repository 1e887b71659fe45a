#pragma once
// Writes one firmware file into several devices at once. The device link is process-wide, so each
// device is written by a child process of its own ("zorix-cli flash-device"), which reports on its
// standard output in lines:
//   progress <done> <total>
//   result <compact JSON of the device>
// The parent draws one progress bar per device on a terminal, plain lines otherwise (on stderr).

#include "DeviceProbe.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>

class FleetFlash
{
public:
    struct Target
    {
        QString path;
        int startTag = -1; // known from an earlier identification, else -1
    };
    // Runs the children and waits for all of them; one result object per target, in order.
    static QList<QJsonObject> run(const QString &program, const QString &file, const QList<Target> &targets);

    // The child's side: identifies the device, writes the file, identifies it again; prints the
    // lines above and returns the exit code.
    static int runChild(const QString &path, const QString &file, int startTag);
};
