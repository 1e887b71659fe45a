#pragma once
// Safe unpacking of ZIP (and other libarchive-readable) packages: streaming, no entry may land
// outside the target, limits on total size and entry count, all-or-nothing.

#include <QString>
#include <QStringList>

// Caps of one unpack (outside the class so that it can serve as a default argument inside it).
struct ArchiveLimits {
    qint64 maxTotalBytes = qint64(4) << 30; // sum of the unpacked entry sizes
    qint64 maxEntries = 100000;
};

class ArchiveExtractor
{
public:
    using Limits = ArchiveLimits;

    struct Result {
        bool ok = false;
        QString error;       // why the archive was refused; empty on success
        QStringList entries; // relative paths of the files written, in archive order
    };

    // Unpacks the whole archive into a fresh staging folder created inside stagingParent, and
    // returns that folder's path in stagingDir. On failure the staging folder is removed again and
    // nothing is left behind. The caller moves the content into place (moveIntoPlace) or removes it.
    static Result unpackToStaging(const QString &archivePath, const QString &stagingParent, QString *stagingDir,
                                  const Limits &limits = {});

    // Unpacks into targetDir: first into a staging folder inside targetDir, then, only when the
    // whole archive was clean, every top-level entry is moved into targetDir (moveIntoPlace). A
    // refused archive changes nothing in targetDir.
    static Result extractInto(const QString &archivePath, const QString &targetDir, const Limits &limits = {});

    // Moves every top-level entry of a staging folder into the folder that holds it, replacing what
    // is there. What is replaced is set aside first and put back when any move fails, so the folder
    // ends either with all the staged entries or as it was. The staging folder is removed either
    // way. Empty on success, else why the move failed.
    static QString moveIntoPlace(const QString &stagingDir);
};
