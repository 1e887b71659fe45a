#pragma once
// Safe unpacking of ZIP (and other libarchive-readable) packages: streaming, no entry may land
// outside the target, limits on total size and entry count, all-or-nothing.

#include <QString>
#include <QStringList>

#include <functional>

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

    // Share of the archive read so far, 0..100; called on the unpacking thread.
    using Progress = std::function<void(int percent)>;

    // Unpacks the whole archive into a fresh staging folder created inside stagingParent, and
    // returns that folder's path in stagingDir. On failure the staging folder is removed again and
    // nothing is left behind. The caller moves the content into place (moveIntoPlace) or discards
    // it (discardStaging).
    static Result unpackToStaging(const QString &archivePath, const QString &stagingParent, QString *stagingDir,
                                  const Limits &limits = {}, const Progress &progress = {});

    // Unpacks into targetDir: first into a staging folder inside targetDir, then, only when the
    // whole archive was clean, its files are moved into targetDir (moveIntoPlace). A refused
    // archive changes nothing in targetDir.
    static Result extractInto(const QString &archivePath, const QString &targetDir, const Limits &limits = {},
                              const Progress &progress = {});

    // Moves every file of a staging folder into the folder that holds it: the files the package
    // holds are replaced one by one, each atomically, and nothing else in the folder changes
    // (folders are merged, not replaced). The move runs under a journal, so a crash at any point
    // is completed by the next recovery (InstallTransaction::recover); a failed move puts the
    // replaced files back. lastEntry, a relative path, moves last. The staging folder is removed
    // either way. Empty on success, else why the move failed.
    static QString moveIntoPlace(const QString &stagingDir, const QString &lastEntry = QString());

    // Removes a staging folder that is not to be moved in.
    static void discardStaging(const QString &stagingDir);
};
