#include "PartFile.h"

#include "JsonText.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The record is our own small file; anything unreadable in it just means "start again".
constexpr qint64 MaxRecordBytes = 16 * 1024;

// Opens path without following a link, and only when it is a regular file; -1 otherwise.
int openRegular(const QString &path, int flags, mode_t mode = 0600)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

PartFile::Record readRecord(const QString &path)
{
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0)
        return {};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) || file.size() > MaxRecordBytes)
        return {};
    const QJsonObject object = JsonText::object(file.read(MaxRecordBytes));
    PartFile::Record record;
    record.url = object.value(QStringLiteral("url")).toString();
    record.etag = object.value(QStringLiteral("etag")).toString().toLatin1();
    record.lastModified = object.value(QStringLiteral("lastModified")).toString().toLatin1();
    record.size = qint64(object.value(QStringLiteral("size")).toDouble(-1));
    return record;
}

// Removes whatever is at path (a link itself, never what it points to).
void removeEntry(const QString &path)
{
    ::unlink(QFile::encodeName(path).constData());
}

bool writeRecord(const QString &path, const PartFile::Record &record)
{
    const QJsonObject object{{QStringLiteral("url"), record.url},
                             {QStringLiteral("etag"), QString::fromLatin1(record.etag)},
                             {QStringLiteral("lastModified"), QString::fromLatin1(record.lastModified)},
                             {QStringLiteral("size"), double(record.size)}};
    // Made afresh: whatever was planted under the name goes, and nothing is written through a link.
    // A record cut short by a crash reads as none, and the download starts again.
    removeEntry(path);
    const int fd = openRegular(path, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0)
        return false;
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return false;
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return file.write(text) == text.size() && file.flush();
}

} // namespace

PartFile::PartFile(const QString &target)
    : target(target),
      partPath(target + QStringLiteral(".part")),
      recordPath(target + QStringLiteral(".part.meta"))
{
}

bool PartFile::open(const QString &url)
{
    error.clear();
    known = readRecord(recordPath);
    struct stat status {};
    const bool partExists = ::lstat(QFile::encodeName(partPath).constData(), &status) == 0;
    if (partExists && !S_ISREG(status.st_mode)) {
        fail(QStringLiteral("it is not a regular file"));
        return false;
    }
    const qint64 existing = partExists ? qint64(status.st_size) : 0;
    // A part file with a second name could be another file of the user's: it is never appended to.
    const bool resumable = known.resumable() && known.url == url && existing > 0 && existing < known.size
                           && status.st_nlink == 1;
    if (!resumable) {
        removeEntry(recordPath);
        known = Record();
    }
    int fd = -1;
    if (resumable) {
        fd = openRegular(partPath, O_WRONLY | O_APPEND);
    } else {
        if (partExists)
            removeEntry(partPath);
        fd = openRegular(partPath, O_WRONLY | O_CREAT | O_EXCL);
    }
    // Unbuffered: curl hands over large blocks, which go to the disk without another copy.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered | (resumable ? QIODevice::Append : QIODevice::NotOpen);
    if (fd < 0 || !file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        const QString reason = fd < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : file.errorString();
        if (fd >= 0)
            ::close(fd);
        fail(reason);
        return false;
    }
    written = resumable ? file.size() : 0;
    return true;
}

bool PartFile::restart()
{
    removeEntry(recordPath);
    known = Record();
    written = 0;
    if (!file.resize(0) || !file.seek(0)) {
        fail(file.errorString());
        return false;
    }
    return true;
}

void PartFile::remember(const Record &record)
{
    known = record;
    if (!known.resumable() || !writeRecord(recordPath, known)) {
        known = Record();
        removeEntry(recordPath);
    }
}

bool PartFile::write(const char *data, qint64 size)
{
    if (file.write(data, size) != size) {
        fail(file.errorString());
        return false;
    }
    written += size;
    return true;
}

bool PartFile::commit()
{
    // Every byte handed to the system before the rename: a write error shows here, not after. (No
    // sync to the disk: it would cost a third of the download's time, and whatever uses the file
    // checks it, by MD5 or by unpacking it.)
    if (!file.flush()) {
        fail(file.errorString());
        return false;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        fail(file.errorString());
        return false;
    }
    if (std::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(target).constData()) != 0) {
        fail(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    removeEntry(recordPath);
    return true;
}

void PartFile::keepIfResumable()
{
    file.close();
    if (!known.resumable() || written == 0)
        discard();
}

void PartFile::discard()
{
    file.close();
    removeEntry(partPath);
    removeEntry(recordPath);
    known = Record();
    written = 0;
}

void PartFile::fail(const QString &reason)
{
    error = QStringLiteral("Unable to save the file %1: %2").arg(QDir::toNativeSeparators(partPath), reason);
}
