#include "RuntimeFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char RecordName[] = "/.zorix-runtime";
constexpr char HomeFolderName[] = "/.zorix-runtime.d";
constexpr char TemporaryFolderPattern[] = "/ZORIX-runtime-XXXXXX";
constexpr int MaxRecordBytes = 4096;

bool isPrivateFolderOfThisUser(const QByteArray &path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()
           && (info.st_mode & 077) == 0;
}

// An open file, closed when it goes.
class OpenFile
{
public:
    explicit OpenFile(int fd)
        : fd(fd)
    {
    }
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int get() const { return fd; }

private:
    const int fd;
};

// The folder the home's record names, made (and recorded) when it names none of this user's. The
// record stays locked while it is read and written: programs starting at once agree on one folder.
QString recordedFolder(const QString &home)
{
    const QByteArray record = QFile::encodeName(home) + RecordName;
    const OpenFile file(::open(record.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()
        || (info.st_mode & 022) != 0 || ::flock(file.get(), LOCK_EX) != 0)
        return {};
    QByteArray recorded(MaxRecordBytes, Qt::Uninitialized);
    const ssize_t length = ::pread(file.get(), recorded.data(), size_t(recorded.size()), 0);
    recorded.truncate(length > 0 ? int(length) : 0);
    if (recorded.startsWith('/') && !recorded.contains('\0') && isPrivateFolderOfThisUser(recorded))
        return QFile::decodeName(recorded);

    QByteArray made = QFile::encodeName(QDir::tempPath()) + TemporaryFolderPattern;
    if (!::mkdtemp(made.data()))
        return {};
    if (::ftruncate(file.get(), 0) != 0 || ::pwrite(file.get(), made.constData(), size_t(made.size()), 0) != made.size()) {
        ::rmdir(made.constData());
        return {};
    }
    return QFile::decodeName(made);
}

} // namespace

bool RuntimeFolder::makePrivate(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return isPrivateFolderOfThisUser(path);
}

QString RuntimeFolder::path()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateFolderOfThisUser(QFile::encodeName(runtime)))
        return QDir::cleanPath(runtime);
    return sharedPath();
}

QString RuntimeFolder::sharedPath()
{
    // The shared temporary folder holds no name another user could take first: the folder's name
    // is random and only this user's home says which it is.
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        const passwd *user = ::getpwuid(::getuid());
        home = user && user->pw_dir ? QFile::decodeName(user->pw_dir) : QString();
    }
    if (!QDir::isAbsolutePath(home) || QDir::cleanPath(home) == QDir::rootPath())
        return {};
    const QString recorded = recordedFolder(home);
    if (!recorded.isEmpty())
        return recorded;
    const QString own = home + QLatin1String(HomeFolderName);
    return makePrivate(own) ? own : QString();
}
