/*
 * Turns catalogue JSON elements into model records and holds the shared model list with its
 * rebuild counter.
 */
#include "modellist.h"

#include <QJsonValue>

QList<ModelEntry> ModelList;
quint64 ModelListGeneration = 0;

ModelEntry ModelEntry::fromCatalogue(const QJsonObject &object)
{
    ModelEntry entry;
    entry.macName = object.value(QStringLiteral("macName")).toString();
    entry.pcUrl = object.value(QStringLiteral("pcUrl")).toString();
    entry.mcuVersion = object.value(QStringLiteral("mcuVersion")).toString();
    entry.catalogueObject = object;
    entry.isA2b = object.value(QStringLiteral("isA2b")).toInt() != 0;
    entry.isA2bMaster = entry.mcuVersion.contains(QStringLiteral("MA2B"));
    const QJsonValue force = object.value(QStringLiteral("forceUpdate"));
    // toBool() gives true only for a JSON true, so a number 1 leaves this flag false, whereas
    // isA2b above has to be a number.
    entry.forceUpdate = !force.isUndefined() && force.toBool();
    entry.a2bMixUse = object.value(QStringLiteral("a2bMixUse")).toInt();
    return entry;
}
