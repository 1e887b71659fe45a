#include "DeviceWriteClaim.h"

#include "RuntimeFolder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The paths this process writes: its own claims never keep it from its own device.
QMutex ownClaimsMutex;
QSet<QString> ownClaims;

// Open-file-description locks: a lock can be tested without taking it, so a program that only
// looks never makes a writer's claim fail.
struct flock wholeFileWriteLock()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

QString claimFolder()
{
    // One folder for every program of this user, whatever runtime folder its environment names.
    const QString runtime = RuntimeFolder::sharedPath();
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/zorix-device-writes");
}

// The claim files stay where they are when a claim ends: removing a file another process has
// just opened would let two writers lock two different files for one device.
QString claimFile(const QString &devicePath)
{
    const QString folder = claimFolder();
    if (folder.isEmpty() || !RuntimeFolder::makePrivate(folder))
        return QString();
    return folder + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(devicePath)) + QStringLiteral(".claim");
}

} // namespace

DeviceWriteClaim::DeviceWriteClaim(const QString &devicePath)
    : path(devicePath)
{
    QMutexLocker locker(&ownClaimsMutex);
    if (ownClaims.contains(path))
        return; // another write of this process has it
    const QString file = claimFile(path);
    if (file.isEmpty()) {
        // Without a private folder no other program of this user could be told: no write.
        qWarning() << "[write claim] no private folder of this user to claim" << path << "in; it is not written";
        outcome = Outcome::NoPlace;
        return;
    }
    fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qWarning() << "[write claim] cannot open the claim of" << path << "; it is not written";
        outcome = Outcome::NoPlace;
        return;
    }
    struct flock lock = wholeFileWriteLock();
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        qDebug() << "[write claim]" << path << "is being written by another program";
        ::close(fd);
        fd = -1;
        return;
    }
    ownClaims.insert(path);
    outcome = Outcome::Held;
}

DeviceWriteClaim::~DeviceWriteClaim()
{
    if (!isHeld())
        return;
    QMutexLocker locker(&ownClaimsMutex);
    ownClaims.remove(path);
    if (fd >= 0)
        ::close(fd); // releases the lock
}

bool DeviceWriteClaim::claimedElsewhere(const QString &devicePath)
{
    {
        QMutexLocker locker(&ownClaimsMutex);
        if (ownClaims.contains(devicePath))
            return false;
    }
    const QString file = claimFile(devicePath);
    if (file.isEmpty())
        return false;
    const int probe = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (probe < 0)
        return false; // never claimed
    struct flock lock = wholeFileWriteLock();
    const bool claimed = ::fcntl(probe, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(probe);
    return claimed;
}

QStringList DeviceWriteClaim::claimedPaths()
{
    const QString folder = claimFolder();
    if (folder.isEmpty())
        return {};
    QStringList paths;
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.claim")}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        const QString devicePath = QUrl::fromPercentEncoding(name.chopped(6).toLatin1());
        if (devicePath.startsWith(QLatin1Char('/')) && claimedElsewhere(devicePath))
            paths << devicePath;
    }
    return paths;
}
