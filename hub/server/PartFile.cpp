#include "PartFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The record is our own small file; anything unreadable in it just means "start again".
constexpr qint64 MaxRecordBytes = 16 * 1024;

PartFile::Record readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxRecordBytes)
        return {};
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    PartFile::Record record;
    record.url = object.value(QStringLiteral("url")).toString();
    record.etag = object.value(QStringLiteral("etag")).toString().toLatin1();
    record.lastModified = object.value(QStringLiteral("lastModified")).toString().toLatin1();
    record.size = qint64(object.value(QStringLiteral("size")).toDouble(-1));
    return record;
}

bool writeRecord(const QString &path, const PartFile::Record &record)
{
    const QJsonObject object{{QStringLiteral("url"), record.url},
                             {QStringLiteral("etag"), QString::fromLatin1(record.etag)},
                             {QStringLiteral("lastModified"), QString::fromLatin1(record.lastModified)},
                             {QStringLiteral("size"), double(record.size)}};
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) > 0
           && file.commit();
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
    const qint64 existing = QFileInfo(partPath).size();
    const bool resumable = known.resumable() && known.url == url && existing > 0 && existing < known.size;
    if (!resumable) {
        QFile::remove(recordPath);
        known = Record();
    }
    file.setFileName(partPath);
    // Unbuffered: curl hands over large blocks, which go to the disk without another copy.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
                                     | (resumable ? QIODevice::Append : QIODevice::Truncate);
    if (!file.open(mode)) {
        fail(file.errorString());
        return false;
    }
    written = resumable ? existing : 0;
    return true;
}

bool PartFile::restart()
{
    QFile::remove(recordPath);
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
        QFile::remove(recordPath);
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
    QFile::remove(recordPath);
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
    QFile::remove(partPath);
    QFile::remove(recordPath);
    known = Record();
    written = 0;
}

void PartFile::fail(const QString &reason)
{
    error = QStringLiteral("Unable to save the file %1: %2").arg(QDir::toNativeSeparators(partPath), reason);
}
