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
    // nothing is left behind. The caller moves the content into place (and removes the folder).
    static Result unpackToStaging(const QString &archivePath, const QString &stagingParent, QString *stagingDir,
                                  const Limits &limits = {});

    // Unpacks into targetDir: first into a staging folder inside targetDir, then, only when the
    // whole archive was clean, every top-level entry is moved into targetDir, replacing what is
    // there. A refused archive changes nothing in targetDir.
    static Result extractInto(const QString &archivePath, const QString &targetDir, const Limits &limits = {});
};
