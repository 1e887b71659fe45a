#include "DeviceSysData.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>

namespace {

struct Record
{
    QString firmwareVersion;
    int modelIndex = 0;
    bool modelMatched = false;
    QByteArray snBlock = QByteArray(DeviceSysData::SnBlockSize, '\0');
};

QMutex recordMutex;
Record record;

} // namespace

QString DeviceSysData::firmwareVersion()
{
    QMutexLocker lock(&recordMutex);
    return record.firmwareVersion;
}

void DeviceSysData::setFirmwareVersion(const QString &version)
{
    QMutexLocker lock(&recordMutex);
    record.firmwareVersion = version.left(VersionLength);
}

int DeviceSysData::modelIndex()
{
    QMutexLocker lock(&recordMutex);
    return record.modelIndex;
}

void DeviceSysData::setModelIndex(int index)
{
    QMutexLocker lock(&recordMutex);
    record.modelIndex = index;
}

bool DeviceSysData::modelMatched()
{
    QMutexLocker lock(&recordMutex);
    return record.modelMatched;
}

void DeviceSysData::setModelMatched(bool matched)
{
    QMutexLocker lock(&recordMutex);
    record.modelMatched = matched;
}

QByteArray DeviceSysData::snBlock()
{
    QMutexLocker lock(&recordMutex);
    return record.snBlock;
}

void DeviceSysData::storeSnBytes(const QByteArray &bytes)
{
    QMutexLocker lock(&recordMutex);
    const int count = std::min(int(bytes.size()), SnBlockSize);
    record.snBlock.replace(0, count, bytes.left(count));
}

void DeviceSysData::clear()
{
    QMutexLocker lock(&recordMutex);
    record = Record();
}

QString serialNumber()
{
    const QByteArray text = DeviceSysData::snBlock().mid(8, 40);
    const int end = text.indexOf('\0');
    return QString::fromLatin1(end < 0 ? text : text.left(end));
}
