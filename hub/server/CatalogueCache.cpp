/*
 * Chooses between the freshly received model list and the stored one, and keeps the stored copy
 * and its MD5 in step.
 */
#include "CatalogueCache.h"

#include "JsonText.h"
#include "PackedText.h"
#include "appglobals.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSettings>

namespace {

QByteArray compactText(const QJsonArray &models)
{
    // The hash and the stored list both use this text. QJsonObject keeps its keys sorted, so their
    // order in an answer does not change the MD5.
    return QJsonDocument(models).toJson(QJsonDocument::Compact);
}

} // namespace

QString CatalogueCache::listMd5(const QJsonArray &models)
{
    return QString::fromLatin1(QCryptographicHash::hash(compactText(models), QCryptographicHash::Md5).toHex());
}

CatalogueCache::Outcome CatalogueCache::apply(const QJsonArray &freshModels, bool catalogueReceived)
{
    QSettings settings = hubSettings(QStringLiteral("jsondata"));
    Outcome outcome;
    outcome.storedMd5 = settings.value(QStringLiteral("md5sum")).toString();
    const QString storedList = settings.value(QStringLiteral("datalist")).toString();

    if (freshModels.isEmpty() && !catalogueReceived) {
        outcome.models = JsonText::parse(PackedText::unpack(storedList).toUtf8()).array();
        outcome.currentMd5 = outcome.storedMd5;
    } else {
        outcome.models = freshModels;
        outcome.currentMd5 = listMd5(freshModels);
    }

    // A list taken from the cache has equal sums and is not written back. An empty list from a
    // received catalogue is returned but leaves the cache as it was.
    if (!outcome.models.isEmpty() && !outcome.currentMd5.isEmpty() && outcome.currentMd5 != outcome.storedMd5) {
        settings.setValue(QStringLiteral("md5sum"), outcome.currentMd5);
        settings.setValue(QStringLiteral("datalist"), PackedText::pack(QString::fromUtf8(compactText(freshModels))));
        settings.sync();
    }
    return outcome;
}
