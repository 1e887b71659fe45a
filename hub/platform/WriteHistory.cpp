/*
 * Appends one JSON line per event to a log file and later folds the lines back into one object per
 * write. recordBegin and recordEnd both go through append; only the id ties their lines together,
 * so a caller takes one newId and uses it for both. writes() rebuilds the state from the file on
 * each call, and lastWriteUnfinished searches that result from its end. Nothing is held in memory
 * between calls.
 */
#include "WriteHistory.h"

#include "JsonText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr qint64 MaxHistoryBytes = 16 * 1024 * 1024; // read no more than this much of it

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

QString WriteHistory::filePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/ZORIX/write-history.jsonl");
}

QString WriteHistory::newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool WriteHistory::recordBegin(const Write &write)
{
    return append(QStringLiteral("begin"), write);
}

bool WriteHistory::recordEnd(const Write &write)
{
    return append(QStringLiteral("end"), write);
}

bool WriteHistory::append(const QString &event, const Write &write)
{
    const QString path = filePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QJsonObject line{{QStringLiteral("event"), event},
                     {QStringLiteral("id"), write.id},
                     {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                     {QStringLiteral("program"), write.program},
                     {QStringLiteral("devicePath"), textOrNull(write.devicePath)},
                     {QStringLiteral("serialNumber"), textOrNull(write.serialNumber)},
                     {QStringLiteral("model"), textOrNull(write.model)},
                     {QStringLiteral("versionBefore"), textOrNull(write.versionBefore)},
                     {QStringLiteral("fileName"), textOrNull(write.fileName)},
                     {QStringLiteral("fileSha256"), textOrNull(write.fileSha256)}};
    if (event == QLatin1String("end")) {
        line.insert(QStringLiteral("versionAfter"), textOrNull(write.versionAfter));
        line.insert(QStringLiteral("ok"), write.ok);
        // A negative code means there was none and becomes null, while 0 is kept as a real code.
        line.insert(QStringLiteral("exitCode"), write.exitCode < 0 ? QJsonValue() : QJsonValue(write.exitCode));
        line.insert(QStringLiteral("interrupted"), write.interrupted);
    }
    // Compact JSON escapes line breaks inside strings, so the added '\n' is the only one and a
    // record stays on one line.
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    // One write() of an O_APPEND file under a lock: lines of several writers never mix.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::flock(fd, LOCK_EX);
    // A short write counts as a failure, as the line on disk is then incomplete. Closing the
    // descriptor next also gives up the lock.
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return written;
}

QList<QJsonObject> WriteHistory::writes()
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QJsonObject> merged;
    // Holds positions, not pointers, because merged may move its elements when it grows.
    QHash<QString, int> indexOfId;
    qint64 read = 0;
    while (!file.atEnd() && read < MaxHistoryBytes) {
        const QByteArray text = file.readLine(64 * 1024);
        read += text.size();
        const QJsonObject line = JsonText::object(text);
        const QString id = line.value(QStringLiteral("id")).toString();
        const QString event = line.value(QStringLiteral("event")).toString();
        if (id.isEmpty() || (event != QLatin1String("begin") && event != QLatin1String("end")))
            continue; // a line cut short by a crash, or not ours
        int at = indexOfId.value(id, -1);
        // The first line seen for an id makes the entry and fixes its place in the list. An end
        // line without a begin line does so too, and then "time" is that of the end.
        if (at < 0) {
            at = merged.size();
            indexOfId.insert(id, at);
            QJsonObject write;
            for (const char *field : {"id", "time", "program", "devicePath", "serialNumber", "model", "versionBefore",
                                      "fileName", "fileSha256"})
                write.insert(QLatin1String(field), line.value(QLatin1String(field)));
            write.insert(QStringLiteral("versionAfter"), QJsonValue());
            write.insert(QStringLiteral("ok"), false);
            write.insert(QStringLiteral("exitCode"), QJsonValue());
            write.insert(QStringLiteral("interrupted"), false);
            write.insert(QStringLiteral("finished"), false);
            merged.append(write);
        }
        if (event == QLatin1String("end")) {
            QJsonObject &write = merged[at];
            for (const char *field : {"versionAfter", "ok", "exitCode", "interrupted"})
                write.insert(QLatin1String(field), line.value(QLatin1String(field)));
            // Inserting an undefined value removes the key from a QJsonObject, so an end line
            // without "ok" has just wiped the false set above; it is put back here, and
            // "interrupted" likewise below.
            if (write.value(QStringLiteral("ok")).isUndefined())
                write.insert(QStringLiteral("ok"), false);
            if (write.value(QStringLiteral("interrupted")).isUndefined())
                write.insert(QStringLiteral("interrupted"), false);
            write.insert(QStringLiteral("finished"), true);
        }
    }
    return merged;
}

bool WriteHistory::lastWriteUnfinished(const QString &devicePath, const QString &serialNumber)
{
    const QList<QJsonObject> all = writes();
    // Searched from the end, and the first match decides: a later good write outweighs an earlier
    // failure. A device without any record gives false.
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        const QString serial = it->value(QStringLiteral("serialNumber")).toString();
        // The path counts only when one side lacks a serial number. Asked for "S1", a record of
        // "S2" at the same path is another device, but a record without a serial number at that
        // path matches.
        const bool same = !serialNumber.isEmpty() && !serial.isEmpty() ? serial == serialNumber
                                                                        : it->value(QStringLiteral("devicePath")).toString() == devicePath;
        if (!same)
            continue;
        return !it->value(QStringLiteral("finished")).toBool() || !it->value(QStringLiteral("ok")).toBool();
    }
    return false;
}
