#pragma once
// The workshop's record of firmware writes, kept by the command line and the hub alike: one JSON line
// per event in "write-history.jsonl" of the user's data folder. A write that records its beginning
// and never its end (the writer was killed) reads as unfinished.

#include <QJsonObject>
#include <QList>
#include <QString>

class WriteHistory
{
public:
    struct Write
    {
        QString id;            // one write's begin and end share it
        QString program;       // "zorix-cli" or "hub"
        QString devicePath;
        QString serialNumber;
        QString model;
        QString versionBefore;
        QString versionAfter;
        QString fileName;
        QString fileSha256;
        bool ok = false;
        int exitCode = -1;     // the command line's code; -1 none
        bool interrupted = false; // a signal or a lost output came while it was being written
    };

    // The history file (its folder is made on the first record).
    static QString filePath();
    // A fresh id for one write.
    static QString newId();
    // The write has begun: a device restart from here on is part of it.
    static bool recordBegin(const Write &write);
    // The write has ended, well or not.
    static bool recordEnd(const Write &write);
    // Every write, oldest first, its begin and end merged: "time" (of its beginning), "finished" and the
    // fields of Write (absent ones null).
    static QList<QJsonObject> writes();
    // Whether the last recorded write of this device (by serial number when known, else by path) did
    // not come to a good end: unfinished, or failed.
    static bool lastWriteUnfinished(const QString &devicePath, const QString &serialNumber);

private:
    static bool append(const QString &event, const Write &write);
};
