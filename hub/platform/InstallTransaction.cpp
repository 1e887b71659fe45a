#include "InstallTransaction.h"

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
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

// An open folder, closed (and so unlocked) when it goes.
class FolderHandle
{
public:
    explicit FolderHandle(const QByteArray &path)
        : fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW))
    {
    }
    ~FolderHandle()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    bool isOpen() const { return fd >= 0; }
    bool lock(bool wait) const { return fd >= 0 && ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0; }
    void sync() const
    {
        if (fd >= 0)
            ::fsync(fd);
    }
    // Everything written to the folder's file system so far reaches the disk (one call, instead
    // of one per unpacked file).
    void syncFileSystem() const
    {
        if (fd >= 0)
            ::syncfs(fd);
    }
    int release()
    {
        const int taken = fd;
        fd = -1;
        return taken;
    }

private:
    int fd;
};

// Staging folders this process holds locked, by path.
QMutex heldMutex;
QHash<QByteArray, int> &heldStagings()
{
    static QHash<QByteArray, int> held;
    return held;
}

bool exists(const QByteArray &path, struct stat *info = nullptr)
{
    struct stat local {};
    return ::lstat(path.constData(), info ? info : &local) == 0;
}

bool isRealFolder(const QByteArray &path)
{
    struct stat info {};
    return exists(path, &info) && S_ISDIR(info.st_mode);
}

int removeOne(const char *path, const struct stat *, int type, FTW *)
{
    if (type == FTW_DP || type == FTW_DNR)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

void removeTree(const QByteArray &path)
{
    if (exists(path))
        ::nftw(path.constData(), removeOne, 32, FTW_DEPTH | FTW_PHYS);
}

// Creates every missing folder of a relative path below root (the path's own last part included).
bool makeFolders(const QByteArray &root, const QByteArray &relative)
{
    QByteArray path = root;
    for (const QByteArray &part : relative.split('/')) {
        path += '/' + part;
        if (::mkdir(path.constData(), 0755) != 0 && !(errno == EEXIST && isRealFolder(path)))
            return false;
    }
    return true;
}

QByteArray parentOf(const QByteArray &relative)
{
    const int slash = relative.lastIndexOf('/');
    return slash < 0 ? QByteArray() : relative.left(slash);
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

// What one install moves: the folders it creates and its files, in the order they move.
struct Plan
{
    struct File
    {
        QByteArray path; // relative to the target
        bool existed = false;
    };
    QByteArray target;
    QByteArray staging; // folder name inside the target
    QByteArray setAside;
    QList<QByteArray> createdFolders; // parents before children
    QList<File> files;

    QByteArray targetPath(const QByteArray &relative) const { return target + '/' + relative; }
    QByteArray stagedPath(const QByteArray &relative) const { return target + '/' + staging + '/' + relative; }
    QByteArray keptPath(const QByteArray &relative) const { return target + '/' + setAside + '/' + relative; }
    QByteArray journalPath() const { return target + '/' + InstallTransaction::JournalName; }

    QByteArray toJson(const char *state) const
    {
        QJsonArray folders;
        for (const QByteArray &folder : createdFolders)
            folders.append(QString::fromUtf8(folder));
        QJsonArray moved;
        for (const File &file : files)
            moved.append(QJsonArray{QString::fromUtf8(file.path), file.existed});
        return QJsonDocument(QJsonObject{{QStringLiteral("state"), QLatin1String(state)},
                                         {QStringLiteral("staging"), QString::fromUtf8(staging)},
                                         {QStringLiteral("setAside"), QString::fromUtf8(setAside)},
                                         {QStringLiteral("folders"), folders},
                                         {QStringLiteral("files"), moved}})
            .toJson(QJsonDocument::Compact);
    }

    // Reads a journal back; false when it is not one this code wrote.
    bool fromJson(const QByteArray &json, QString *state)
    {
        const QJsonObject object = QJsonDocument::fromJson(json).object();
        *state = object.value(QStringLiteral("state")).toString();
        staging = object.value(QStringLiteral("staging")).toString().toUtf8();
        setAside = object.value(QStringLiteral("setAside")).toString().toUtf8();
        if (!isOwnFolderName(staging, StagingPrefix) || !isOwnFolderName(setAside, SetAsidePrefix))
            return false;
        for (const QJsonValue &value : object.value(QStringLiteral("folders")).toArray()) {
            const QByteArray folder = value.toString().toUtf8();
            if (!isCleanRelative(folder))
                return false;
            createdFolders << folder;
        }
        for (const QJsonValue &value : object.value(QStringLiteral("files")).toArray()) {
            const QJsonArray pair = value.toArray();
            File file{pair.at(0).toString().toUtf8(), pair.at(1).toBool()};
            if (!isCleanRelative(file.path))
                return false;
            files << file;
        }
        return *state == QLatin1String("commit") || *state == QLatin1String("rollback");
    }
};

// Writes the journal in one piece: a new file, synced, renamed over the old one.
bool writeJournal(const Plan &plan, const char *state, const FolderHandle &targetFolder)
{
    const QByteArray path = plan.journalPath();
    const QByteArray temporary = path + JournalTemporarySuffix;
    const QByteArray json = plan.toJson(state);
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = ::write(fd, json.constData(), size_t(json.size())) == json.size() && ::fsync(fd) == 0;
    ::close(fd);
    written = written && ::rename(temporary.constData(), path.constData()) == 0;
    if (!written)
        ::unlink(temporary.constData());
    targetFolder.sync();
    return written;
}

QByteArray readJournal(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxJournalBytes)
        return {};
    return file.readAll();
}

// Moves the staged files in; each replaced file is first hard-linked aside, so the target always
// holds the old or the new file under its name. Idempotent: what has moved already is skipped.
bool rollForward(const Plan &plan)
{
    for (const QByteArray &folder : plan.createdFolders) {
        if (!makeFolders(plan.target, folder))
            return false;
    }
    for (const Plan::File &file : plan.files) {
        const QByteArray staged = plan.stagedPath(file.path);
        if (!exists(staged))
            continue; // moved in before
        const QByteArray target = plan.targetPath(file.path);
        const QByteArray parent = parentOf(file.path);
        if (!parent.isEmpty() && !makeFolders(plan.target, parent))
            return false;
        if (file.existed && exists(target)) {
            const QByteArray kept = plan.keptPath(file.path);
            if (!exists(kept)) {
                const QByteArray keptParent = parentOf(file.path);
                if (!keptParent.isEmpty() && !makeFolders(plan.target + '/' + plan.setAside, keptParent))
                    return false;
                // Where hard links are not supported the old file moves aside instead (the name is
                // then briefly absent).
                if (::link(target.constData(), kept.constData()) != 0
                    && ::rename(target.constData(), kept.constData()) != 0)
                    return false;
            }
            InstallTransaction::reachStep("backup");
        }
        if (::rename(staged.constData(), target.constData()) != 0)
            return false;
        InstallTransaction::reachStep("rename");
    }
    return true;
}

// Puts every replaced file back and removes the files and folders the install added.
void rollBack(const Plan &plan)
{
    for (auto file = plan.files.crbegin(); file != plan.files.crend(); ++file) {
        const QByteArray target = plan.targetPath(file->path);
        const QByteArray kept = plan.keptPath(file->path);
        if (exists(kept)) {
            ::rename(kept.constData(), target.constData());
        } else if (!file->existed && !exists(plan.stagedPath(file->path)) && !isRealFolder(target)) {
            ::unlink(target.constData());
        }
    }
    for (auto folder = plan.createdFolders.crbegin(); folder != plan.createdFolders.crend(); ++folder)
        ::rmdir(plan.targetPath(*folder).constData());
}

void finish(const Plan &plan, const FolderHandle &targetFolder)
{
    ::unlink(plan.journalPath().constData());
    targetFolder.sync();
    removeTree(plan.target + '/' + plan.staging);
    removeTree(plan.target + '/' + plan.setAside);
    InstallTransaction::releaseStaging(QFile::decodeName(plan.target + '/' + plan.staging));
}

// Lists the staged package: folders (parents first) and files, paths relative to the staging root.
bool listStaged(const QByteArray &root, const QByteArray &relative, QList<QByteArray> *folders,
                QList<QByteArray> *files)
{
    const QByteArray path = relative.isEmpty() ? root : root + '/' + relative;
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return false;
    QList<QByteArray> names;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const QByteArray &name : qAsConst(names)) {
        const QByteArray child = relative.isEmpty() ? name : relative + '/' + name;
        if (isRealFolder(root + '/' + child)) {
            *folders << child;
            if (!listStaged(root, child, folders, files))
                return false;
        } else {
            *files << child;
        }
    }
    return true;
}

// Works out what the install moves and checks that it fits the target: a folder of the package
// must be a real folder there (never a file or a link to elsewhere), a file must not be a folder.
QString planInstall(Plan *plan, const QByteArray &lastEntry)
{
    QList<QByteArray> folders;
    QList<QByteArray> files;
    if (!listStaged(plan->target + '/' + plan->staging, QByteArray(), &folders, &files))
        return QStringLiteral("cannot read the unpacked files");
    // The install's own names at the top of the folder are never a package's.
    for (const QByteArray &path : folders + files) {
        const QByteArray top = path.left(path.indexOf('/') < 0 ? path.size() : path.indexOf('/'));
        if (top.startsWith(StagingPrefix) || top.startsWith(SetAsidePrefix)
            || top.startsWith(InstallTransaction::JournalName))
            return QStringLiteral("the package holds a name the install uses: ") + QString::fromUtf8(top);
    }
    for (const QByteArray &folder : qAsConst(folders)) {
        struct stat info {};
        const QByteArray target = plan->targetPath(folder);
        if (!exists(target, &info)) {
            plan->createdFolders << folder;
        } else if (!S_ISDIR(info.st_mode)) {
            return QStringLiteral("%1 is in the way of a folder of the package").arg(QFile::decodeName(target));
        }
    }
    QList<Plan::File> last;
    for (const QByteArray &file : qAsConst(files)) {
        struct stat info {};
        const QByteArray target = plan->targetPath(file);
        const bool existed = exists(target, &info);
        if (existed && S_ISDIR(info.st_mode))
            return QStringLiteral("the folder %1 is in the way of a file of the package").arg(QFile::decodeName(target));
        (file == lastEntry ? last : plan->files) << Plan::File{file, existed};
    }
    plan->files << last;
    return {};
}

QString describe(const QByteArray &target)
{
    return QStringLiteral("cannot move the unpacked files into ") + QFile::decodeName(target);
}

} // namespace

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

void InstallTransaction::releaseStaging(const QString &stagingDir)
{
    QMutexLocker locker(&heldMutex);
    const QByteArray path = QFile::encodeName(stagingDir);
    const int fd = heldStagings().value(path, -1);
    heldStagings().remove(path);
    if (fd >= 0)
        ::close(fd);
}

QString InstallTransaction::commit(const QString &stagingDir, const QString &lastEntry)
{
    const QByteArray stagingPath = QFile::encodeName(stagingDir);
    Plan plan;
    plan.target = parentOf(stagingPath);
    plan.staging = stagingPath.mid(plan.target.size() + 1);
    const FolderHandle targetFolder(plan.target);
    if (plan.target.isEmpty() || !isOwnFolderName(plan.staging, StagingPrefix) || !targetFolder.lock(true)) {
        removeTree(stagingPath);
        releaseStaging(stagingDir);
        return describe(plan.target);
    }

    QString error = planInstall(&plan, QFile::encodeName(lastEntry));
    QByteArray setAside = plan.target + '/' + SetAsidePrefix + "XXXXXX";
    if (error.isEmpty() && !::mkdtemp(setAside.data()))
        error = describe(plan.target);
    if (!error.isEmpty()) {
        removeTree(stagingPath);
        releaseStaging(stagingDir);
        return error;
    }
    plan.setAside = setAside.mid(plan.target.size() + 1);

    // The staged files are on disk before the journal says they are to be moved in: after a power
    // cut the recovery completes the install with whole files.
    targetFolder.syncFileSystem();
    if (!writeJournal(plan, "commit", targetFolder)) {
        removeTree(setAside);
        removeTree(stagingPath);
        releaseStaging(stagingDir);
        return describe(plan.target);
    }
    reachStep("journal");
    const bool moved = rollForward(plan);
    if (!moved) {
        qWarning() << "[install] a move failed, the replaced files go back:" << strerror(errno);
        writeJournal(plan, "rollback", targetFolder);
        rollBack(plan);
    }
    finish(plan, targetFolder);
    return moved ? QString() : describe(plan.target);
}

bool InstallTransaction::recover(const QString &folder)
{
    const QByteArray target = QFile::encodeName(folder).endsWith('/') && folder.size() > 1
                                  ? QFile::encodeName(folder).chopped(1)
                                  : QFile::encodeName(folder);
    const FolderHandle targetFolder(target);
    if (!targetFolder.isOpen() || !targetFolder.lock(false))
        return false; // no such folder, or an install into it is running right now

    bool clean = true;
    Plan plan;
    plan.target = target;
    QString state;
    const QByteArray journal = readJournal(plan.journalPath());
    if (exists(plan.journalPath())) {
        if (journal.isEmpty() || !plan.fromJson(journal, &state)) {
            qWarning() << "[install recovery] unreadable journal in" << folder;
        } else if (state == QLatin1String("commit") && isRealFolder(target + '/' + plan.staging) && rollForward(plan)) {
            qDebug() << "[install recovery] completed the install in" << folder;
        } else {
            writeJournal(plan, "rollback", targetFolder);
            rollBack(plan);
            qDebug() << "[install recovery] rolled back the install in" << folder;
        }
        ::unlink(plan.journalPath().constData());
        targetFolder.sync();
    }
    ::unlink((plan.journalPath() + JournalTemporarySuffix).constData());

    // Leftovers: staging folders nobody holds any more and set-aside folders of ended installs.
    DIR *dir = ::opendir(target.constData());
    if (!dir)
        return false;
    QList<QByteArray> leftovers;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (isOwnFolderName(name, StagingPrefix) || isOwnFolderName(name, SetAsidePrefix))
            leftovers << name;
    }
    ::closedir(dir);
    for (const QByteArray &name : qAsConst(leftovers)) {
        const QByteArray path = target + '/' + name;
        if (name.startsWith(StagingPrefix)) {
            const FolderHandle staging(path);
            if (staging.isOpen() && !staging.lock(false)) {
                clean = false;
                continue; // being unpacked by a running process
            }
        }
        removeTree(path);
        qDebug() << "[install recovery] removed" << QFile::decodeName(path);
    }
    return clean;
}
