#include "DeviceWriteClaim.h"

#include "RuntimeFolder.h"

#include <QDebug>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSet>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The devices this process writes (by claim file key): its own claims never keep it from its own device.
QMutex ownClaimsMutex;
QSet<QString> ownClaims;

constexpr int MaxNotedPathBytes = 4096;
const QLatin1String ClaimSuffix(".claim");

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

// A claim file is named by a digest of its key: ports and paths come from outside and may be long.
QString fileKey(const QString &key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The claim files stay where they are when a claim ends: removing a file another process has
// just opened would let two writers lock two different files for one device.
QString claimFile(const QString &key, bool make)
{
    const QString folder = claimFolder();
    if (folder.isEmpty() || (make && !RuntimeFolder::makePrivate(folder)))
        return QString();
    return folder + QLatin1Char('/') + fileKey(key) + ClaimSuffix;
}

int openClaimForReading(const QString &file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > MaxNotedPathBytes) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool lockedByAnother(int fd)
{
    struct flock lock = wholeFileWriteLock();
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool keyClaimedElsewhere(const QString &key)
{
    {
        QMutexLocker locker(&ownClaimsMutex);
        if (ownClaims.contains(fileKey(key)))
            return false;
    }
    const QString file = claimFile(key, false);
    if (file.isEmpty())
        return false;
    const int probe = openClaimForReading(file);
    if (probe < 0)
        return false; // never claimed
    const bool claimed = lockedByAnother(probe);
    ::close(probe);
    return claimed;
}

// Every claim another process holds now, with the device path it last noted.
QList<QPair<QString, QString>> heldElsewhere()
{
    QList<QPair<QString, QString>> held;
    const QString folder = claimFolder();
    if (folder.isEmpty())
        return held;
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.claim")}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        const QString key = name.chopped(ClaimSuffix.size());
        {
            QMutexLocker locker(&ownClaimsMutex);
            if (ownClaims.contains(key))
                continue;
        }
        const int fd = openClaimForReading(folder + QLatin1Char('/') + name);
        if (fd < 0)
            continue;
        if (lockedByAnother(fd)) {
            char bytes[MaxNotedPathBytes];
            const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
            const QString noted = n > 0 ? QString::fromUtf8(bytes, int(n)) : QString();
            held.append({key, noted.startsWith(QLatin1Char('/')) ? noted : QString()});
        }
        ::close(fd);
    }
    return held;
}

} // namespace

QString DeviceWriteClaim::keyOf(const HidInterfaceInfo &device)
{
    return device.port.isEmpty() ? QStringLiteral("path:") + device.path : QStringLiteral("port:") + device.port;
}

DeviceWriteClaim::DeviceWriteClaim(const HidInterfaceInfo &device)
    : key(keyOf(device))
    , path(device.path)
{
    QMutexLocker locker(&ownClaimsMutex);
    if (ownClaims.contains(fileKey(key)))
        return; // another write of this process has it
    const QString file = claimFile(key, true);
    if (file.isEmpty()) {
        // Without a private folder no other program of this user could be told: no write.
        qWarning() << "[write claim] no private folder of this user to claim" << path << "in; it is not written";
        outcome = Outcome::NoPlace;
        return;
    }
    fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        qWarning() << "[write claim] cannot open the claim of" << path << "; it is not written";
        if (fd >= 0)
            ::close(fd);
        fd = -1;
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
    ownClaims.insert(fileKey(key));
    outcome = Outcome::Held;
    notePath();
}

namespace {
HidInterfaceInfo attachedAt(const QString &devicePath)
{
    HidInterfaceInfo device = HidBackend::describe(devicePath);
    device.path = devicePath;
    return device;
}
} // namespace

DeviceWriteClaim::DeviceWriteClaim(const QString &devicePath)
    : DeviceWriteClaim(attachedAt(devicePath))
{
}

DeviceWriteClaim::~DeviceWriteClaim()
{
    if (!isHeld())
        return;
    QMutexLocker locker(&ownClaimsMutex);
    ownClaims.remove(fileKey(key));
    if (fd >= 0)
        ::close(fd); // releases the lock
}

void DeviceWriteClaim::movedTo(const QString &devicePath)
{
    path = devicePath;
    if (isHeld())
        notePath();
}

void DeviceWriteClaim::notePath()
{
    const QByteArray bytes = path.toUtf8().left(MaxNotedPathBytes);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0) != bytes.size())
        qDebug() << "[write claim] cannot note the path of" << path;
}

bool DeviceWriteClaim::claimedElsewhere(const QString &devicePath)
{
    const HidInterfaceInfo attached = HidBackend::describe(devicePath);
    if (!attached.path.isEmpty()) {
        HidInterfaceInfo byPath;
        byPath.path = devicePath;
        return keyClaimedElsewhere(keyOf(attached)) || keyClaimedElsewhere(keyOf(byPath));
    }
    // Nothing there now (it restarts): a claim that last noted it there.
    const auto held = heldElsewhere();
    return std::any_of(held.cbegin(), held.cend(), [&](const QPair<QString, QString> &claim) { return claim.second == devicePath; });
}

QStringList DeviceWriteClaim::claimedPaths()
{
    QStringList paths;
    for (const auto &claim : heldElsewhere()) {
        if (!claim.second.isEmpty() && !paths.contains(claim.second))
            paths << claim.second;
    }
    return paths;
}
