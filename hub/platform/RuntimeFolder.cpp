#include "RuntimeFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Another user may have taken the first name in the shared temporary folder: a few more names
// of this user are tried after it.
constexpr int TemporaryFolderTries = 8;

bool isPrivateFolderOfThisUser(const QByteArray &path)
{
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()
           && (info.st_mode & 077) == 0;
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
    const QString base = QDir::tempPath() + QStringLiteral("/ZORIX-runtime-") + QString::number(::getuid());
    for (int attempt = 0; attempt < TemporaryFolderTries; ++attempt) {
        const QString folder = attempt == 0 ? base : base + QLatin1Char('-') + QString::number(attempt);
        if (makePrivate(folder))
            return folder;
    }
    return QString();
}
