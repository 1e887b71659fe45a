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

class InterruptGuard;

class FleetFlash
{
public:
    // The environment variable that tells a child which process started it.
    static constexpr const char *ParentVariable = "ZORIX_CLI_PARENT";

    struct Target
    {
        QString path;
        int startTag = -1;       // known from an earlier identification, else -1
        QString expectedVersion; // as that identification answered; empty when none
        QString sha256;          // of the file as it was checked
        QString fileName;        // as the technician knows the file (the write history's)
    };
    struct ChildOptions
    {
        int startTag = -1;
        QString expectedVersion;
        QString sha256;
        QString fileName;
    };
    // Runs the children and waits for all of them; one result object per target, in order. After an
    // interruption (guard) no write is begun, and the ones begun go on to their end.
    static QList<QJsonObject> run(const QString &program, const QString &file, const QList<Target> &targets,
                                  InterruptGuard *guard);

    // The child's side: identifies the device, writes the file, identifies it again; prints the
    // lines above and returns the exit code.
    // Writes nothing into a device that answers another version than expected, nor a file whose
    // SHA-256 is not the expected one.
    static int runChild(const QString &path, const QString &file, const ChildOptions &options);
};
