#include "InstallTransaction.h"

#include "FileSum.h"
#include "FolderWalk.h"
#include "JsonText.h"
#include "LinkResolution.h"

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <climits>
#include <numeric>
#include <vector>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const InstallTransaction::JournalName = ".zorix-install.journal";

namespace {

constexpr char StagingPrefix[] = ".unpack-";
constexpr char SetAsidePrefix[] = ".replaced-";
constexpr char JournalTemporarySuffix[] = ".new";
constexpr qint64 MaxJournalBytes = 64 << 20;

std::atomic<InstallTransaction::StepObserver> stepObserver{nullptr};

// Staging folders this process holds locked, by path.
QMutex heldMutex;
QHash<QByteArray, int> &heldStagings()
{
    static QHash<QByteArray, int> held;
    return held;
}
QHash<QByteArray, InstallTransaction::StagedSums> &notedSums()
{
    static QHash<QByteArray, InstallTransaction::StagedSums> noted;
    return noted;
}

bool existsAt(int folder, const QByteArray &name, struct stat *info = nullptr)
{
    struct stat local {};
    return folder >= 0 && ::fstatat(folder, name.constData(), info ? info : &local, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isRealFolderAt(int folder, const QByteArray &name)
{
    struct stat info {};
    return existsAt(folder, name, &info) && S_ISDIR(info.st_mode);
}

// The names in an open folder, "." and ".." left out; false when it cannot be read.
bool namesIn(int folder, QList<QByteArray> *names, QList<unsigned char> *types = nullptr)
{
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        *names << name;
        if (types)
            *types << entry->d_type;
    }
    ::closedir(dir);
    return true;
}

// Removes name (a file, a link or a whole folder) from an open folder, never following a link.
void removeAt(int parent, const QByteArray &name)
{
    struct stat info {};
    if (!existsAt(parent, name, &info))
        return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlinkat(parent, name.constData(), 0);
        return;
    }
    const FolderHandle folder(parent, name);
    QList<QByteArray> children;
    if (folder.isOpen() && namesIn(folder.get(), &children)) {
        for (const QByteArray &child : qAsConst(children))
            removeAt(folder.get(), child);
    }
    ::unlinkat(parent, name.constData(), AT_REMOVEDIR);
}

QByteArray parentOf(const QByteArray &relative)
{
    const int slash = relative.lastIndexOf('/');
    return slash < 0 ? QByteArray() : relative.left(slash);
}

QByteArray nameOf(const QByteArray &relative)
{
    return relative.mid(relative.lastIndexOf('/') + 1);
}

// A relative path as a journal may hold it: no empty, "." or ".." parts, not absolute.
bool isCleanRelative(const QByteArray &path)
{
    if (path.isEmpty() || path.startsWith('/'))
        return false;
    for (const QByteArray &part : path.split('/')) {
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    }
    return true;
}

bool isOwnFolderName(const QByteArray &name, const char *prefix)
{
    return name.startsWith(prefix) && !name.contains('/') && name.size() > int(strlen(prefix));
}

// Names at the top of a target folder that belong to the install itself.
bool isInstallName(const QByteArray &name)
{
    return name.startsWith(StagingPrefix) || name.startsWith(SetAsidePrefix)
           || name.startsWith(InstallTransaction::JournalName);
}

// What one install moves: the folders it creates and its files, in the order they move.
struct Plan
{
    struct File
    {
        QByteArray path; // relative to the target
        bool existed = false;
        qint64 size = -1; // of the new file; -1 when the journal does not say
        quint64 sum = 0;  // FileSum of the new file
    };
    QByteArray target;
    QByteArray staging; // folder name inside the target
    QByteArray setAside;
    QList<QByteArray> createdFolders; // parents before children
    // Created folders that move in whole, each by one rename, with everything below them: the
    // topmost new folders, but never one on the way to the entry that moves last.
    QList<QByteArray> movedFolders;
    QList<File> files;
    FileSum::Kind sumKind = FileSum::Kind::Lanes; // how the files' sums were taken

    // Whether path is one of the folders that move whole or lies below one.
    bool movesWithAFolder(const QByteArray &path) const
    {
        if (movedFolders.isEmpty())
            return false;
        if (movedSet.isEmpty())
            movedSet = QSet<QByteArray>(movedFolders.cbegin(), movedFolders.cend());
        for (int slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1)) {
            if (movedSet.contains(path.left(slash)))
                return true;
        }
        return movedSet.contains(path);
    }

    QByteArray toJson(const char *state) const
    {
        QJsonArray folders;
        for (const QByteArray &folder : createdFolders)
            folders.append(QString::fromUtf8(folder));
        QJsonArray wholeFolders;
        for (const QByteArray &folder : movedFolders)
            wholeFolders.append(QString::fromUtf8(folder));
        QJsonArray moved;
        for (const File &file : files)
            moved.append(QJsonArray{QString::fromUtf8(file.path), file.existed, double(file.size),
                                    QString::number(file.sum, 16)});
        return QJsonDocument(QJsonObject{{QStringLiteral("state"), QLatin1String(state)},
                                         {QStringLiteral("staging"), QString::fromUtf8(staging)},
                                         {QStringLiteral("setAside"), QString::fromUtf8(setAside)},
                                         {QStringLiteral("folders"), folders},
                                         {QStringLiteral("movedFolders"), wholeFolders},
                                         {QStringLiteral("sumKind"), int(sumKind)},
                                         {QStringLiteral("files"), moved}})
            .toJson(QJsonDocument::Compact);
    }

    // Reads a journal back; false when it is not one this code wrote.
    bool fromJson(const QByteArray &json, QString *state)
    {
        const QJsonObject object = JsonText::object(json);
        *state = object.value(QStringLiteral("state")).toString();
        staging = object.value(QStringLiteral("staging")).toString().toUtf8();
        setAside = object.value(QStringLiteral("setAside")).toString().toUtf8();
        // Journals from before the kinds hold serial sums.
        const int kind = object.value(QStringLiteral("sumKind")).toInt(int(FileSum::Kind::Serial));
        if (kind != int(FileSum::Kind::Serial) && kind != int(FileSum::Kind::Lanes))
            return false;
        sumKind = FileSum::Kind(kind);
        if (!isOwnFolderName(staging, StagingPrefix) || !isOwnFolderName(setAside, SetAsidePrefix))
            return false;
        for (const QJsonValue &value : object.value(QStringLiteral("folders")).toArray()) {
            const QByteArray folder = value.toString().toUtf8();
            if (!isCleanRelative(folder))
                return false;
            createdFolders << folder;
        }
        // Only created folders move whole (a journal without the list moves every file on its own).
        for (const QJsonValue &value : object.value(QStringLiteral("movedFolders")).toArray()) {
            const QByteArray folder = value.toString().toUtf8();
            if (!createdFolders.contains(folder))
                return false;
            movedFolders << folder;
        }
        for (const QJsonValue &value : object.value(QStringLiteral("files")).toArray()) {
            const QJsonArray pair = value.toArray();
            File file{pair.at(0).toString().toUtf8(), pair.at(1).toBool()};
            if (!isCleanRelative(file.path))
                return false;
            if (pair.size() >= 4) {
                bool isNumber = false;
                file.size = qint64(pair.at(2).toDouble(-1));
                file.sum = pair.at(3).toString().toULongLong(&isNumber, 16);
                if (!isNumber || file.size < 0)
                    return false;
            }
            files << file;
        }
        return *state == QLatin1String("commit") || *state == QLatin1String("rollback");
    }

private:
    mutable QSet<QByteArray> movedSet;
};

// Whether every path of a journal leads through real folders only, in the target as in its
// staging and set-aside folders: a journal with a link on the way of any path is not acted on.
bool pathsStayInside(const Plan &plan, int target)
{
    for (const QByteArray &sub : {QByteArray(), plan.staging, plan.setAside}) {
        const FolderHandle subFolder(target, sub.isEmpty() ? QByteArray(".") : sub);
        if (!subFolder.isOpen()) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        FolderWalk walk(subFolder.get());
        for (const QByteArray &folder : plan.createdFolders) {
            if (walk.open(folder, false) < 0 && errno != ENOENT)
                return false;
        }
        for (const Plan::File &file : plan.files) {
            if (walk.open(parentOf(file.path), false) < 0 && errno != ENOENT)
                return false;
        }
    }
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

// Writes the journal in one piece: a new file, synced, renamed over the old one, the folder synced.
bool writeJournal(const Plan &plan, const char *state, const FolderHandle &targetFolder)
{
    const int target = targetFolder.get();
    const QByteArray temporary = QByteArray(InstallTransaction::JournalName) + JournalTemporarySuffix;
    const int fd = ::openat(target, temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = writeAll(fd, plan.toJson(state)) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    written = written && ::renameat(target, temporary.constData(), target, InstallTransaction::JournalName) == 0;
    if (!written)
        ::unlinkat(target, temporary.constData(), 0);
    return written && targetFolder.sync();
}

// The journal's bytes; *present says whether there is one at all (empty bytes: unreadable).
QByteArray readJournal(int target, bool *present)
{
    const int fd = ::openat(target, InstallTransaction::JournalName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    *present = fd >= 0 || errno != ENOENT;
    if (fd < 0)
        return {};
    QFile file;
    QByteArray bytes;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (file.size() <= MaxJournalBytes)
            bytes = file.readAll();
    } else {
        ::close(fd);
    }
    return bytes;
}

// Records the size and sum of every staged file in the plan; false when one cannot be read.
bool sumStagedFiles(Plan *plan, int target)
{
    const FolderHandle stagingRoot(target, plan->staging);
    if (!stagingRoot.isOpen())
        return false;
    InstallTransaction::StagedSums noted;
    {
        QMutexLocker locker(&heldMutex);
        noted = notedSums().take(plan->target + '/' + plan->staging);
    }
    FolderWalk staged(stagingRoot.get());
    for (Plan::File &file : plan->files) {
        const auto known = noted.constFind(file.path);
        if (known != noted.cend()) {
            file.size = known->first;
            file.sum = known->second;
            continue;
        }
        const int parent = staged.open(parentOf(file.path), false);
        if (parent < 0 || !FileSum::ofFileAt(parent, nameOf(file.path), &file.size, &file.sum, plan->sumKind))
            return false;
    }
    return true;
}

// Whether every file of the install, where it is now (still staged or already moved in), has the
// size and sum the journal recorded: after a power cut a file written without a flush can be
// short or hold zeros, and the install is then rolled back instead of completed.
bool filesAreWhole(const Plan &plan, int target)
{
    const FolderHandle stagingRoot(target, plan.staging);
    FolderWalk into(target);
    FolderWalk staged(stagingRoot.get());
    for (const Plan::File &file : plan.files) {
        if (file.size < 0)
            continue; // a journal that records no sums
        const QByteArray parent = parentOf(file.path);
        const QByteArray name = nameOf(file.path);
        int folder = staged.open(parent, false);
        if (!existsAt(folder, name))
            folder = into.open(parent, false);
        qint64 size = -1;
        quint64 sum = 0;
        if (folder < 0 || !FileSum::ofFileAt(folder, name, &size, &sum, plan.sumKind) || size != file.size
            || sum != file.sum) {
            qWarning() << "[install recovery] not whole:" << QString::fromUtf8(file.path);
            return false;
        }
    }
    return true;
}

// Renames name from one open folder into another, never over something that is there by now.
bool renameNoReplace(int fromFolder, const QByteArray &name, int toFolder)
{
    if (::renameat2(fromFolder, name.constData(), toFolder, name.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a folder still never replaces a file, nor one that holds anything.
    return ::renameat(fromFolder, name.constData(), toFolder, name.constData()) == 0;
}

// Moves the staged files in; each replaced file is first hard-linked aside, so the target always
// holds the old or the new file under its name. Idempotent: what has moved already is skipped.
bool rollForward(const Plan &plan, int target)
{
    const FolderHandle stagingRoot(target, plan.staging);
    const FolderHandle keptRoot(target, plan.setAside);
    if (!stagingRoot.isOpen() || !keptRoot.isOpen())
        return false;
    FolderWalk into(target);
    FolderWalk staged(stagingRoot.get());
    FolderWalk kept(keptRoot.get());
    for (const QByteArray &folder : plan.createdFolders) {
        if (!plan.movesWithAFolder(folder) && into.open(folder, true) < 0)
            return false;
    }
    // A new folder moves in whole: nothing of the target is in it, so one rename brings all its
    // files at once. One that has moved before is no longer staged.
    for (const QByteArray &folder : plan.movedFolders) {
        const QByteArray parent = parentOf(folder);
        const QByteArray name = nameOf(folder);
        const int stagedParent = staged.open(parent, false);
        if (stagedParent < 0 && errno != ENOENT)
            return false;
        if (!isRealFolderAt(stagedParent, name))
            continue;
        const int targetParent = into.open(parent, true);
        if (targetParent < 0 || !renameNoReplace(stagedParent, name, targetParent))
            return false;
        InstallTransaction::reachStep("rename");
    }
    for (const Plan::File &file : plan.files) {
        if (plan.movesWithAFolder(file.path))
            continue;
        const QByteArray parent = parentOf(file.path);
        const QByteArray name = nameOf(file.path);
        const int stagedParent = staged.open(parent, false);
        if (stagedParent < 0 && errno != ENOENT)
            return false;
        if (!existsAt(stagedParent, name))
            continue; // moved in before
        const int targetParent = into.open(parent, true);
        if (targetParent < 0)
            return false;
        if (file.existed && existsAt(targetParent, name)) {
            const int keptParent = kept.open(parent, true);
            if (keptParent < 0)
                return false;
            // Where hard links are not supported the old file moves aside instead (the name is
            // then briefly absent).
            if (!existsAt(keptParent, name)
                && ::linkat(targetParent, name.constData(), keptParent, name.constData(), 0) != 0
                && ::renameat(targetParent, name.constData(), keptParent, name.constData()) != 0)
                return false;
            InstallTransaction::reachStep("backup");
        }
        if (::renameat(stagedParent, name.constData(), targetParent, name.constData()) != 0)
            return false;
        InstallTransaction::reachStep("rename");
    }
    return true;
}

// Puts every replaced file back and removes the files and folders the install added; false when
// a file could not be put back.
bool rollBack(const Plan &plan, int target)
{
    const FolderHandle stagingRoot(target, plan.staging);
    const FolderHandle keptRoot(target, plan.setAside);
    FolderWalk into(target);
    FolderWalk staged(stagingRoot.get());
    FolderWalk kept(keptRoot.get());
    bool restored = true;
    for (auto file = plan.files.crbegin(); file != plan.files.crend(); ++file) {
        const QByteArray parent = parentOf(file->path);
        const QByteArray name = nameOf(file->path);
        const int keptParent = kept.open(parent, false);
        if (existsAt(keptParent, name)) {
            const int targetParent = into.open(parent, true);
            if (targetParent < 0 || ::renameat(keptParent, name.constData(), targetParent, name.constData()) != 0)
                restored = false;
        } else if (!file->existed && !existsAt(staged.open(parent, false), name)) {
            const int targetParent = into.open(parent, false);
            struct stat info {};
            if (existsAt(targetParent, name, &info) && !S_ISDIR(info.st_mode)
                && ::unlinkat(targetParent, name.constData(), 0) != 0)
                restored = false;
        }
    }
    into.closeFrom(0);
    for (auto folder = plan.createdFolders.crbegin(); folder != plan.createdFolders.crend(); ++folder) {
        const int parent = into.open(parentOf(*folder), false);
        if (parent >= 0)
            ::unlinkat(parent, nameOf(*folder).constData(), AT_REMOVEDIR); // stays when not empty
    }
    return restored;
}

// Ends an install whose files are all where they belong: the journal goes (durably) before the
// staging and set-aside folders, which stay for the next recovery when that fails.
bool finish(const Plan &plan, const FolderHandle &targetFolder)
{
    const int target = targetFolder.get();
    const bool ended = ::unlinkat(target, InstallTransaction::JournalName, 0) == 0 && targetFolder.sync();
    if (ended) {
        removeAt(target, plan.staging);
        removeAt(target, plan.setAside);
    }
    InstallTransaction::releaseStaging(QFile::decodeName(plan.target + '/' + plan.staging));
    return ended;
}

// The staged package: folders (parents first), files and links (paths relative to the staging
// root), each link with its target.
struct Staged
{
    QList<QByteArray> folders;
    QList<QByteArray> files;
    QHash<QByteArray, QByteArray> links;
};

QByteArray linkTargetAt(int folder, const QByteArray &name)
{
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlinkat(folder, name.constData(), target.data(), size_t(target.size()));
    return length > 0 && length < target.size() ? target.left(int(length)) : QByteArray("/");
}

bool listStaged(int folder, const QByteArray &relative, Staged *staged)
{
    QList<QByteArray> names;
    QList<unsigned char> types;
    if (!namesIn(folder, &names, &types))
        return false;
    std::vector<int> order(size_t(names.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&names](int a, int b) { return names.at(a) < names.at(b); });
    for (int index : order) {
        const QByteArray &name = names.at(index);
        const QByteArray child = relative.isEmpty() ? name : relative + '/' + name;
        struct stat info {};
        if (types.at(index) == DT_UNKNOWN && existsAt(folder, name, &info))
            types[index] = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
        if (types.at(index) == DT_DIR) {
            staged->folders << child;
            const FolderHandle sub(folder, name);
            if (!sub.isOpen() || !listStaged(sub.get(), child, staged))
                return false;
        } else {
            staged->files << child;
            if (types.at(index) == DT_LNK)
                staged->links.insert(child, linkTargetAt(folder, name));
        }
    }
    return true;
}

// The symbolic links already in the target folder (the install's own folders left out).
bool listLinks(int folder, const QByteArray &relative, QHash<QByteArray, QByteArray> *links)
{
    QList<QByteArray> names;
    QList<unsigned char> types;
    if (!namesIn(folder, &names, &types))
        return false;
    for (int index = 0; index < names.size(); ++index) {
        const QByteArray &name = names.at(index);
        if (relative.isEmpty() && isInstallName(name))
            continue;
        unsigned char type = types.at(index);
        struct stat info {};
        if (type == DT_UNKNOWN && existsAt(folder, name, &info))
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
        const QByteArray child = relative.isEmpty() ? name : relative + '/' + name;
        if (type == DT_LNK) {
            links->insert(child, linkTargetAt(folder, name));
        } else if (type == DT_DIR) {
            const FolderHandle sub(folder, name);
            if (!sub.isOpen() || !listLinks(sub.get(), child, links))
                return false;
        }
    }
    return true;
}

// The links of the folder as it will be once the package is in (its own, less those the package
// replaces, and the package's) must stay inside it: a package's link is resolved against what the
// folder already holds, and an old link against what the package brings. An old link that already
// led outside (placed there by someone else) is not the package's doing and stays as it is.
QString checkLinks(int target, const Staged &staged)
{
    QHash<QByteArray, QByteArray> before;
    if (!listLinks(target, QByteArray(), &before))
        return QStringLiteral("cannot read the folder's links");
    QHash<QByteArray, QByteArray> after = before;
    for (const QByteArray &file : staged.files)
        after.remove(file);
    for (auto link = staged.links.cbegin(); link != staged.links.cend(); ++link)
        after.insert(link.key(), link.value());
    for (auto link = after.cbegin(); link != after.cend(); ++link) {
        const bool fromPackage = staged.links.contains(link.key());
        if (!linkResolvesInside(link.key(), after) && (fromPackage || linkResolvesInside(link.key(), before)))
            return QStringLiteral("symbolic link pointing outside: ") + QString::fromUtf8(link.key());
    }
    return {};
}

// Works out what the install moves and checks that it fits the target: a folder of the package
// must be a real folder there (never a file or a link to elsewhere), a file must not be a folder.
QString planInstall(Plan *plan, int target, const QByteArray &lastEntry)
{
    Staged staged;
    const FolderHandle stagingRoot(target, plan->staging);
    if (!stagingRoot.isOpen() || !listStaged(stagingRoot.get(), QByteArray(), &staged))
        return QStringLiteral("cannot read the unpacked files");
    // The install's own names at the top of the folder are never a package's.
    for (const QByteArray &path : staged.folders + staged.files) {
        const QByteArray top = path.left(path.indexOf('/') < 0 ? path.size() : path.indexOf('/'));
        if (isInstallName(top))
            return QStringLiteral("the package holds a name the install uses: ") + QString::fromUtf8(top);
    }
    FolderWalk into(target);
    for (const QByteArray &folder : qAsConst(staged.folders)) {
        const int parent = into.open(parentOf(folder), false);
        struct stat info {};
        if (parent < 0 && errno != ENOENT)
            return QStringLiteral("%1 is in the way of a folder of the package").arg(QString::fromUtf8(folder));
        if (!existsAt(parent, nameOf(folder), &info)) {
            plan->createdFolders << folder;
        } else if (!S_ISDIR(info.st_mode)) {
            return QStringLiteral("%1 is in the way of a folder of the package")
                .arg(QFile::decodeName(plan->target + '/' + folder));
        }
    }
    const QSet<QByteArray> newFolders(plan->createdFolders.cbegin(), plan->createdFolders.cend());
    QSet<QByteArray> movingWhole; // the folders that move whole and the folders below them
    for (const QByteArray &folder : qAsConst(plan->createdFolders)) {
        if (movingWhole.contains(parentOf(folder))) {
            movingWhole.insert(folder);
        } else if (lastEntry.isEmpty() || !lastEntry.startsWith(folder + '/')) {
            plan->movedFolders << folder;
            movingWhole.insert(folder);
        }
    }
    QList<Plan::File> last;
    for (const QByteArray &file : qAsConst(staged.files)) {
        struct stat info {};
        if (newFolders.contains(parentOf(file))) {
            (file == lastEntry ? last : plan->files) << Plan::File{file, false};
            continue; // nothing of the target is in a folder the install makes
        }
        const int parent = into.open(parentOf(file), false);
        if (parent < 0 && errno != ENOENT)
            return QStringLiteral("%1 is in the way of a folder of the package").arg(QString::fromUtf8(parentOf(file)));
        const bool existed = existsAt(parent, nameOf(file), &info);
        if (existed && S_ISDIR(info.st_mode))
            return QStringLiteral("the folder %1 is in the way of a file of the package")
                .arg(QFile::decodeName(plan->target + '/' + file));
        (file == lastEntry ? last : plan->files) << Plan::File{file, existed};
    }
    plan->files << last;
    return checkLinks(target, staged);
}

QString describe(const QByteArray &target)
{
    return QStringLiteral("cannot move the unpacked files into ") + QFile::decodeName(target);
}

} // namespace

bool InstallTransaction::isFreeFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) && !isInstallName(name.toUtf8());
}

void InstallTransaction::setStepObserver(StepObserver observer)
{
    stepObserver = observer;
}

void InstallTransaction::reachStep(const char *step)
{
    if (StepObserver observer = stepObserver.load())
        observer(step);
}

void InstallTransaction::holdStaging(const QString &stagingDir)
{
    const QByteArray path = QFile::encodeName(stagingDir);
    FolderHandle folder(path);
    if (!folder.lock(false))
        return;
    QMutexLocker locker(&heldMutex);
    heldStagings().insert(path, folder.release());
}

void InstallTransaction::noteStagedSums(const QString &stagingDir, const StagedSums &sums)
{
    QMutexLocker locker(&heldMutex);
    notedSums().insert(QFile::encodeName(stagingDir), sums);
}

void InstallTransaction::releaseStaging(const QString &stagingDir)
{
    QMutexLocker locker(&heldMutex);
    const QByteArray path = QFile::encodeName(stagingDir);
    const int fd = heldStagings().value(path, -1);
    heldStagings().remove(path);
    notedSums().remove(path);
    if (fd >= 0)
        ::close(fd);
}

namespace {

enum class Settled { Nothing, Done, Refused, Failed };

// Ends the install a journal in the locked folder describes: completes it when every file is
// whole, else rolls it back; then, with everything flushed, the journal goes. Refused: the journal
// names a path through a link and nothing is touched. Failed: the journal stays for a later try.
Settled settleJournal(const FolderHandle &targetFolder, const QByteArray &targetPath)
{
    const int target = targetFolder.get();
    const QString folder = QFile::decodeName(targetPath);
    Plan plan;
    plan.target = targetPath;
    QString state;
    bool present = false;
    const QByteArray journal = readJournal(target, &present);
    if (!present)
        return Settled::Nothing;
    if (journal.isEmpty() || !plan.fromJson(journal, &state)) {
        qWarning() << "[install recovery] unreadable journal in" << folder;
    } else if (!pathsStayInside(plan, target)) {
        // Nothing of it is acted on, nothing is removed: not even the set-aside folders.
        qWarning() << "[install recovery] the journal in" << folder
                   << "names a path through a link or a file; the folder is left as it is";
        return Settled::Refused;
    } else if (state == QLatin1String("commit") && isRealFolderAt(target, plan.staging)
               && filesAreWhole(plan, target) && rollForward(plan, target) && targetFolder.syncFileSystem()) {
        qDebug() << "[install recovery] completed the install in" << folder;
    } else {
        writeJournal(plan, "rollback", targetFolder);
        if (!rollBack(plan, target) || !targetFolder.syncFileSystem()) {
            qWarning() << "[install recovery] cannot roll back the install in" << folder << strerror(errno);
            return Settled::Failed;
        }
        qDebug() << "[install recovery] rolled back the install in" << folder;
    }
    if (::unlinkat(target, InstallTransaction::JournalName, 0) != 0 || !targetFolder.sync())
        return Settled::Failed;
    if (!plan.staging.isEmpty()) {
        removeAt(target, plan.staging);
        removeAt(target, plan.setAside);
    }
    return Settled::Done;
}

// Recovery of one folder; waits for a running install into it when wait is set.
bool recoverFolder(const QString &folder, bool wait)
{
    const QByteArray targetPath = QFile::encodeName(folder).endsWith('/') && folder.size() > 1
                                      ? QFile::encodeName(folder).chopped(1)
                                      : QFile::encodeName(folder);
    const FolderHandle targetFolder(targetPath);
    if (!targetFolder.isOpen() || !targetFolder.lock(wait))
        return false; // no such folder, or an install into it is running right now
    const int target = targetFolder.get();

    const Settled settled = settleJournal(targetFolder, targetPath);
    if (settled == Settled::Refused || settled == Settled::Failed)
        return false;
    ::unlinkat(target, (QByteArray(InstallTransaction::JournalName) + JournalTemporarySuffix).constData(), 0);

    // Leftovers: staging folders nobody holds any more and set-aside folders of ended installs.
    bool clean = true;
    QList<QByteArray> names;
    if (!namesIn(target, &names))
        return false;
    for (const QByteArray &name : qAsConst(names)) {
        if (!isOwnFolderName(name, StagingPrefix) && !isOwnFolderName(name, SetAsidePrefix))
            continue;
        if (name.startsWith(StagingPrefix)) {
            const FolderHandle staging(target, name);
            if (staging.isOpen() && !staging.lock(false)) {
                clean = false;
                continue; // being unpacked by a running process
            }
        }
        removeAt(target, name);
        qDebug() << "[install recovery] removed" << QFile::decodeName(targetPath + '/' + name);
    }
    return clean;
}

} // namespace

QString InstallTransaction::commit(const QString &stagingDir, const QString &lastEntry)
{
    const QByteArray stagingPath = QFile::encodeName(stagingDir);
    Plan plan;
    plan.target = parentOf(stagingPath);
    plan.staging = stagingPath.mid(plan.target.size() + 1);
    const FolderHandle targetFolder(plan.target.isEmpty() ? QByteArray("/") : plan.target);
    const int target = targetFolder.get();
    auto discard = [&](const QString &why) {
        if (target >= 0 && isOwnFolderName(plan.staging, StagingPrefix))
            removeAt(target, plan.staging);
        releaseStaging(stagingDir);
        return why;
    };
    if (plan.target.isEmpty() || !isOwnFolderName(plan.staging, StagingPrefix) || !targetFolder.lock(true))
        return discard(describe(plan.target));
    // An earlier install whose flush is still due is ended first: one journal per folder.
    const Settled earlier = settleJournal(targetFolder, plan.target);
    if (earlier == Settled::Refused || earlier == Settled::Failed)
        return discard(describe(plan.target));

    const QString refusal = planInstall(&plan, target, QFile::encodeName(lastEntry));
    if (!refusal.isEmpty())
        return discard(refusal);
    if (!sumStagedFiles(&plan, target))
        return discard(QStringLiteral("cannot read the unpacked files"));
    QByteArray setAside = plan.target + '/' + SetAsidePrefix + "XXXXXX";
    if (!::mkdtemp(setAside.data()))
        return discard(describe(plan.target));
    plan.setAside = setAside.mid(plan.target.size() + 1);

    // No flush of the staged files: the journal holds their sizes and sums, and a recovery after a
    // power cut completes the install only when every file is whole, else rolls it back.
    if (!writeJournal(plan, "commit", targetFolder)) {
        qWarning() << "[install] cannot journal the install:" << strerror(errno);
        ::unlinkat(target, JournalName, 0);
        removeAt(target, plan.setAside);
        return discard(describe(plan.target));
    }
    reachStep("journal");
    if (!rollForward(plan, target)) {
        qWarning() << "[install] a move failed, the replaced files go back:" << strerror(errno);
        writeJournal(plan, "rollback", targetFolder);
        if (!rollBack(plan, target) || !targetFolder.syncFileSystem()) {
            // The journal stays: the next recovery puts back what is still missing.
            qWarning() << "[install] the replaced files could not all go back:" << strerror(errno);
            releaseStaging(stagingDir);
            return describe(plan.target);
        }
        finish(plan, targetFolder);
        return describe(plan.target);
    }
    // Every file is in place. The journal and the set-aside copies stay until the data is on disk:
    // settle() flushes once the user no longer waits, or the next recovery checks and ends it.
    reachStep("moved");
    releaseStaging(stagingDir);
    return {};
}

bool InstallTransaction::recover(const QString &folder)
{
    return recoverFolder(folder, false);
}

bool InstallTransaction::settle(const QString &folder)
{
    return recoverFolder(folder, true);
}
