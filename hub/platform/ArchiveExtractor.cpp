#include "ArchiveExtractor.h"

#include "FolderWalk.h"
#include "FileSum.h"
#include "InstallTransaction.h"
#include "LinkResolution.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t ReadBlockBytes = 128 * 1024;

struct ReaderDeleter {
    void operator()(archive *a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ReaderDeleter>;

QString archiveError(archive *a)
{
    const char *text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

// Entry names as UTF-8, the encoding of file names on this system: a name stored in another
// encoding gets U+FFFD for its undecodable bytes (as the toolkit would show it), so that every
// unpacked name can be listed, moved and removed.
QByteArray nameAsUtf8(const char *utf8, const char *raw)
{
    const char *name = utf8 ? utf8 : raw;
    return name ? QString::fromUtf8(name).toUtf8() : QByteArray();
}

// Normalises an entry's relative path: "." and empty components dropped; empty result when the
// path is absolute or climbs out with "..".
QByteArray cleanRelativePath(const QByteArray &raw, bool *safe)
{
    *safe = false;
    if (raw.isEmpty() || raw.startsWith('/'))
        return {};
    QList<QByteArray> kept;
    for (const QByteArray &part : raw.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            return {};
        kept << part;
    }
    *safe = true;
    return kept.join('/');
}

// Resolves a symbolic link's target lexically from the link's folder; false when it leaves the root.
bool symlinkStaysInside(const QByteArray &linkPath, const QByteArray &target)
{
    if (target.isEmpty() || target.startsWith('/'))
        return false;
    QList<QByteArray> parts = linkPath.split('/');
    parts.removeLast();
    for (const QByteArray &part : target.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (parts.isEmpty())
                return false;
            parts.removeLast();
        } else {
            parts << part;
        }
    }
    return true;
}

// Whether path is one of the links (keys: link paths) or lies below one of them.
bool passesThroughLink(const QByteArray &path, const QHash<QByteArray, QByteArray> &links)
{
    for (int slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1)) {
        if (links.contains(path.left(slash)))
            return true;
    }
    return links.contains(path);
}

// Modes as kept on disk: no setuid/setgid/sticky, no write for group and others, and always
// readable (and for folders enterable and writable) by the owner so that the hub can check,
// replace and remove what it unpacked. Entries without modes get 0644 / 0755.
mode_t keptMode(mode_t perm, bool directory)
{
    if ((perm & 0777) == 0)
        return directory ? 0755 : 0644;
    perm &= 0755;
    return perm | (directory ? 0700 : 0600);
}

// One unpack of one archive into one (empty, canonical) folder.
class Unpacker
{
public:
    Unpacker(const QString &root, const ArchiveExtractor::Limits &limits, const ArchiveExtractor::Progress &progress)
        : rootPath(root)
        , rootFolder(QFile::encodeName(root))
        , folders(rootFolder.get())
        , linkSources(rootFolder.get())
        , limits(limits)
        , progress(progress)
    {
    }

    ArchiveExtractor::Result run(const QString &archivePath)
    {
        ArchiveExtractor::Result result;
        result.error = unpack(archivePath, &result.entries);
        result.ok = result.error.isEmpty();
        if (result.ok)
            InstallTransaction::noteStagedSums(rootPath, sums);
        if (!result.ok)
            result.entries.clear();
        return result;
    }

private:
    QString unpack(const QString &archivePath, QStringList *entries)
    {
        ArchiveReader reader(archive_read_new());
        if (!reader)
            return QStringLiteral("out of memory");
        if (!rootFolder.isOpen())
            return QStringLiteral("cannot open the staging folder");
        // Only formats and filters built into the library: nothing that runs an outside program.
        // ZIPs are read through their central directory (which alone holds the Unix modes), so a
        // ZIP cut short anywhere is refused rather than unpacked up to the cut.
        archive_read_support_format_zip_seekable(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_filter_bzip2(reader.get());
        archive_read_support_filter_xz(reader.get());
        archive_read_support_filter_zstd(reader.get());
        if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), ReadBlockBytes)
            != ARCHIVE_OK)
            return QStringLiteral("cannot open archive: ") + archiveError(reader.get());
        archiveBytes = QFileInfo(archivePath).size();

        qint64 entryCount = 0;
        for (;;) {
            archive_entry *entry = nullptr;
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF)
                break;
            if (status < ARCHIVE_WARN)
                return QStringLiteral("corrupt archive: ") + archiveError(reader.get());
            if (++entryCount > limits.maxEntries)
                return QStringLiteral("more than %1 entries").arg(limits.maxEntries);
            QString refusal = writeEntry(reader.get(), entry, entries);
            if (!refusal.isEmpty())
                return refusal;
            InstallTransaction::reachStep("unpack");
            reportProgress(reader.get());
        }
        for (auto link = linkTargets.cbegin(); link != linkTargets.cend(); ++link) {
            if (!resolvesInside(link.key()))
                return QStringLiteral("symbolic link pointing outside: ") + QString::fromUtf8(link.key());
        }
        // Folder times last: every file written into a folder changes them.
        for (const auto &folder : qAsConst(folderTimes)) {
            const int fd = folders.open(folder.first, false);
            if (fd < 0 || ::futimens(fd, folder.second.times) != 0)
                return QStringLiteral("cannot finish unpacking ") + QString::fromUtf8(folder.first);
        }
        return {};
    }

    QString writeEntry(archive *reader, archive_entry *entry, QStringList *entries)
    {
        const QByteArray rawPath = nameAsUtf8(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
        const QString shownPath = QString::fromUtf8(rawPath);
        bool safe = false;
        const QByteArray path = cleanRelativePath(rawPath, &safe);
        if (!safe)
            return QStringLiteral("entry outside the folder: ") + shownPath;

        const mode_t type = archive_entry_filetype(entry);
        const char *hardlink = archive_entry_hardlink(entry);
        const bool directory = type == AE_IFDIR && !hardlink;
        if (path.isEmpty()) {
            if (directory)
                return {}; // the archive's own "./"
            return QStringLiteral("entry without a name");
        }
        if (passesThroughLink(path, linkTargets))
            return QStringLiteral("entry through a symbolic link: ") + shownPath;
        if (directories.contains(path) != directory && (directories.contains(path) || files.contains(path)))
            return QStringLiteral("entry changes the kind of an earlier entry: ") + shownPath;

        if (hardlink) {
            bool targetSafe = false;
            const QByteArray target =
                cleanRelativePath(nameAsUtf8(archive_entry_hardlink_utf8(entry), hardlink), &targetSafe);
            if (!targetSafe || !files.contains(target) || target == path)
                return QStringLiteral("hard link to outside the unpacked files: ") + shownPath;
            pendingHardLink = target;
        } else if (type == AE_IFLNK) {
            const char *targetUtf8 = archive_entry_symlink_utf8(entry);
            const char *target = targetUtf8 ? targetUtf8 : archive_entry_symlink(entry);
            if (!target || !symlinkStaysInside(path, QByteArray(target)))
                return QStringLiteral("symbolic link pointing outside: ") + shownPath;
            if (files.contains(path))
                return QStringLiteral("symbolic link replaces a file: ") + shownPath;
            pendingLinkTarget = QByteArray(target);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return QStringLiteral("special file refused: ") + shownPath;
        }

        // A declared size already beyond the limit needs no unpacking to be refused.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > limits.maxTotalBytes - totalBytes)
            return QStringLiteral("unpacked size over %1 bytes").arg(limits.maxTotalBytes);

        QString refusal = writeToDisk(reader, entry, path, shownPath, directory, hardlink ? pendingHardLink : QByteArray(),
                                      type == AE_IFLNK && !hardlink ? pendingLinkTarget : QByteArray());
        if (!refusal.isEmpty())
            return refusal;

        if (type == AE_IFLNK && !hardlink)
            linkTargets.insert(path, pendingLinkTarget);
        if (directory) {
            directories.insert(path);
        } else {
            if (type != AE_IFLNK)
                files.insert(path);
            entries->append(QString::fromUtf8(path));
        }
        return {};
    }

    void reportProgress(archive *reader)
    {
        if (!progress || archiveBytes <= 0)
            return;
        const int percent = int(qBound<qint64>(0, archive_filter_bytes(reader, -1) * 100 / archiveBytes, 100));
        if (percent != reportedPercent) {
            reportedPercent = percent;
            progress(percent);
        }
    }

    // Creates one entry below the staging folder and streams its data. Every folder on the way is
    // opened one name at a time from the open staging folder, never through a link.
    QString writeToDisk(archive *reader, archive_entry *entry, const QByteArray &path, const QString &shownPath,
                        bool directory, const QByteArray &hardLinkTarget, const QByteArray &symlinkTarget)
    {
        const QString cannotWrite = QStringLiteral("cannot write %1: %2").arg(shownPath);
        const int slash = path.lastIndexOf('/');
        const QByteArray parentPath = slash < 0 ? QByteArray() : path.left(slash);
        const QByteArray name = path.mid(slash + 1);
        const int parent = folders.open(parentPath, true);
        if (parent < 0)
            return cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
        const mode_t mode = keptMode(archive_entry_perm(entry), directory);

        if (directory) {
            // A folder named again (or made for an earlier entry below it) is kept.
            if (::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST)
                return cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
            const int folder = folders.open(path, false);
            if (folder < 0 || ::fchmod(folder, mode) != 0)
                return cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
            FileTimes times;
            if (entryTimes(entry, &times))
                folderTimes.append({path, times});
            return {};
        }
        // A name given twice: the later entry replaces the earlier file (never a folder).
        if (files.contains(path) && ::unlinkat(parent, name.constData(), 0) != 0)
            return cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
        sums.remove(path);
        if (!hardLinkTarget.isEmpty()) {
            const int cut = hardLinkTarget.lastIndexOf('/');
            const int source = linkSources.open(cut < 0 ? QByteArray() : hardLinkTarget.left(cut), false);
            const QByteArray sourceName = hardLinkTarget.mid(cut + 1);
            if (source < 0 || ::linkat(source, sourceName.constData(), parent, name.constData(), 0) != 0)
                return cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
            return {};
        }
        if (!symlinkTarget.isNull()) {
            if (::symlinkat(symlinkTarget.constData(), parent, name.constData()) != 0)
                return cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
            return {};
        }
        const int fd = ::openat(parent, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
        const qint64 declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        qint64 extent = 0;
        FileSum sum;
        qint64 summed = 0;
        QString refusal = copyData(reader, fd, declared, shownPath, &extent, &sum, &summed);
        // The sum the install records for the file, when the data came in one run from its start.
        if (summed == extent && (declared < 0 || declared <= extent))
            sums.insert(path, {summed, sum.value()});
        FileTimes times;
        if (refusal.isEmpty()
            && ((declared > extent && ::ftruncate(fd, declared) != 0) || ::fchmod(fd, mode) != 0
                || (entryTimes(entry, &times) && ::futimens(fd, times.times) != 0)))
            refusal = cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
        if (::close(fd) != 0 && refusal.isEmpty())
            refusal = cannotWrite.arg(QString::fromLocal8Bit(strerror(errno)));
        return refusal;
    }

    struct FileTimes
    {
        struct timespec times[2];
    };

    // The entry's access and modification times; false when it carries none.
    static bool entryTimes(archive_entry *entry, FileTimes *times)
    {
        if (!archive_entry_mtime_is_set(entry))
            return false;
        times->times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        times->times[0] = archive_entry_atime_is_set(entry)
                              ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                              : times->times[1];
        return true;
    }

    // Streams one entry's data into fd; the size cap counts what the data really holds (the
    // furthest byte), whatever the header declared, and nothing lands beyond a declared size.
    QString copyData(archive *reader, int fd, qint64 declared, const QString &shownPath, qint64 *written,
                     FileSum *sum, qint64 *summed)
    {
        qint64 entryExtent = 0;
        for (;;) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK)
                return QStringLiteral("corrupt data in %1: %2").arg(shownPath, archiveError(reader));
            if (offset < 0 || qint64(size) > limits.maxTotalBytes || offset > limits.maxTotalBytes)
                return QStringLiteral("unpacked size over %1 bytes").arg(limits.maxTotalBytes);
            const qint64 end = offset + qint64(size);
            if (end > entryExtent) {
                totalBytes += end - entryExtent;
                entryExtent = end;
            }
            if (totalBytes > limits.maxTotalBytes)
                return QStringLiteral("unpacked size over %1 bytes").arg(limits.maxTotalBytes);
            qint64 kept = qint64(size);
            if (declared >= 0)
                kept = qBound<qint64>(0, declared - offset, kept);
            const char *bytes = static_cast<const char *>(block);
            if (offset == *summed && *summed >= 0) {
                sum->add(bytes, kept);
                *summed += kept;
            } else if (kept > 0) {
                *summed = -1; // a hole or data out of order: the install reads the file instead
            }
            for (qint64 done = 0; done < kept;) {
                const ssize_t wrote = ::pwrite(fd, bytes + done, size_t(kept - done), off_t(offset + done));
                if (wrote < 0 && errno == EINTR)
                    continue;
                if (wrote <= 0)
                    return QStringLiteral("cannot write %1: %2").arg(shownPath, QString::fromLocal8Bit(strerror(errno)));
                done += wrote;
            }
            *written = qMax(*written, offset + kept);
            reportProgress(reader);
        }
        return {};
    }

    bool resolvesInside(const QByteArray &link) const { return linkResolvesInside(link, linkTargets); }

    const QString rootPath;
    const FolderHandle rootFolder;
    InstallTransaction::StagedSums sums;
    FolderWalk folders;     // where entries are written
    FolderWalk linkSources; // where hard links' files are found
    QList<QPair<QByteArray, FileTimes>> folderTimes;
    QByteArray pendingHardLink;
    const ArchiveExtractor::Limits limits;
    const ArchiveExtractor::Progress progress;
    qint64 archiveBytes = 0;
    int reportedPercent = -1;
    qint64 totalBytes = 0;
    QHash<QByteArray, QByteArray> linkTargets; // path of each unpacked symbolic link → its target
    QByteArray pendingLinkTarget;
    QSet<QByteArray> files;
    QSet<QByteArray> directories;
};

bool pathExists(const QByteArray &path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0;
}

int removeOne(const char *path, const struct stat *, int type, FTW *)
{
    if (type == FTW_DP || type == FTW_DNR)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0; // go on with the rest whatever happened to this one
}

// Removes a file, link or whole folder without following links, whatever bytes the names hold.
bool removeEntry(const QString &path)
{
    const QByteArray bytes = QFile::encodeName(path);
    if (!pathExists(bytes))
        return true;
    ::nftw(bytes.constData(), removeOne, 32, FTW_DEPTH | FTW_PHYS);
    return !pathExists(bytes);
}

// A fresh, private folder inside parent, by its canonical path (empty on failure).
QString makeTemporaryFolder(const QString &parent, const char *prefix)
{
    const QString canonicalParent = QDir(parent).canonicalPath();
    if (canonicalParent.isEmpty())
        return {};
    QByteArray pattern = QFile::encodeName(canonicalParent) + '/' + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return {};
    return QFile::decodeName(pattern);
}

} // namespace

ArchiveExtractor::Result ArchiveExtractor::unpackToStaging(const QString &archivePath, const QString &stagingParent,
                                                           QString *stagingDir, const Limits &limits,
                                                           const Progress &progress)
{
    if (stagingDir)
        stagingDir->clear();
    Result result;
    if (!QDir().mkpath(stagingParent)) {
        result.error = QStringLiteral("cannot create folder: ") + stagingParent;
        return result;
    }
    const QString staging = makeTemporaryFolder(stagingParent, ".unpack-");
    if (staging.isEmpty()) {
        result.error = QStringLiteral("cannot create a staging folder in ") + stagingParent;
        return result;
    }
    InstallTransaction::holdStaging(staging);
    result = Unpacker(staging, limits, progress).run(archivePath);
    if (!result.ok) {
        discardStaging(staging);
        return result;
    }
    if (stagingDir)
        *stagingDir = staging;
    return result;
}

ArchiveExtractor::Result ArchiveExtractor::extractInto(const QString &archivePath, const QString &targetDir,
                                                       const Limits &limits, const Progress &progress)
{
    QString staging;
    Result result = unpackToStaging(archivePath, targetDir, &staging, limits, progress);
    if (!result.ok)
        return result;
    const QString moveError = moveIntoPlace(staging);
    if (!moveError.isEmpty()) {
        result = Result();
        result.error = moveError;
    }
    return result;
}

QString ArchiveExtractor::moveIntoPlace(const QString &stagingDir, const QString &lastEntry)
{
    return InstallTransaction::commit(stagingDir, lastEntry);
}

void ArchiveExtractor::discardStaging(const QString &stagingDir)
{
    removeEntry(stagingDir);
    InstallTransaction::releaseStaging(stagingDir);
}
