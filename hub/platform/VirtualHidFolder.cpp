#include "VirtualHidFolder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <sys/stat.h>

bool VirtualHidFolder::parseName(const QString &fileName, Entry *entry)
{
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9a-f]{4})_([0-9a-f]{4})_([0-9a-f]{4})_[A-Za-z0-9-]+\\.sock$"));
    const QRegularExpressionMatch match = pattern.match(fileName);
    if (!match.hasMatch())
        return false;
    entry->vendorId = quint16(match.captured(1).toUInt(nullptr, 16));
    entry->productId = quint16(match.captured(2).toUInt(nullptr, 16));
    entry->release = quint16(match.captured(3).toUInt(nullptr, 16));
    return true;
}

QVector<VirtualHidFolder::Entry> VirtualHidFolder::list(const QString &dir)
{
    const QDir folder(dir);
    QStringList names = folder.entryList(QDir::System | QDir::Files | QDir::Hidden, QDir::NoSort);
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return QFile::encodeName(a) < QFile::encodeName(b);
    });
    QVector<Entry> entries;
    for (const QString &name : qAsConst(names)) {
        Entry entry;
        if (!parseName(name, &entry))
            continue;
        entry.path = folder.absoluteFilePath(name);
        struct stat info{};
        if (::stat(QFile::encodeName(entry.path).constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        entries << entry;
    }
    return entries;
}
