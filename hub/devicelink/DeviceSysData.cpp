/*
 * Holds one process-wide record behind one mutex. Setters and getters copy values in and out under
 * the lock, so no caller keeps a reference into the record. Each call locks separately, so two
 * getters in a row may see values from different moments.
 */
#include "DeviceSysData.h"


#include <algorithm>
#include <mutex>

namespace {

struct Record
{
    QString firmwareVersion;
    QString answeredVersion;
    // 0 is also the value before any model is set, so the index alone does not tell that one
    // matched.
    int modelIndex = 0;
    bool modelMatched = false;
    QByteArray snBlock = QByteArray(DeviceSysData::SnBlockSize, '\0');
};

std::mutex recordMutex;
Record record;

} // namespace

QString DeviceSysData::firmwareVersion()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return record.firmwareVersion;
}

void DeviceSysData::setFirmwareVersion(const QString &version)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    record.firmwareVersion = version.left(VersionLength);
}

QString DeviceSysData::answeredVersion()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return record.answeredVersion;
}

void DeviceSysData::setAnsweredVersion(const QString &version)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    record.answeredVersion = version.left(VersionLength);
}

int DeviceSysData::modelIndex()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return record.modelIndex;
}

void DeviceSysData::setModelIndex(int index)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    record.modelIndex = index;
}

bool DeviceSysData::modelMatched()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return record.modelMatched;
}

void DeviceSysData::setModelMatched(bool matched)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    record.modelMatched = matched;
}

QByteArray DeviceSysData::snBlock()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    return record.snBlock;
}

void DeviceSysData::storeSnBytes(const QByteArray &bytes)
{
    std::lock_guard<std::mutex> lock(recordMutex);
    const int count = std::min(int(bytes.size()), SnBlockSize);
    // Replaces as many bytes as it inserts, so the block stays 64 long: 20 bytes given change 0 to
    // 19 and leave 20 to 63.
    record.snBlock.replace(0, count, bytes.left(count));
}

void DeviceSysData::clear()
{
    std::lock_guard<std::mutex> lock(recordMutex);
    record = Record();
}

QString serialNumber()
{
    // snBlock() returns a copy, so the search below runs without the lock.
    const QByteArray text = DeviceSysData::snBlock().mid(8, 40);
    const int end = text.indexOf('\0');
    return QString::fromLatin1(end < 0 ? text : text.left(end));
}
