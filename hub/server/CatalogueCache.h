#pragma once
// The catalogue cache in the "jsondata" settings: the last fresh model list as "md5sum" and "datalist".

#include <QJsonArray>
#include <QString>

class CatalogueCache
{
public:
    struct Outcome
    {
        QJsonArray models;   // the list to build the tiles from
        QString storedMd5;   // "md5sum" as it was before
        QString currentMd5;  // MD5 of the list in use
    };

    // Replaces an empty fresh list by the cached one when no catalogue arrived in this run, and
    // rewrites the cache when a fresh, non-empty list differs from it.
    static Outcome apply(const QJsonArray &freshModels, bool catalogueReceived);

    // MD5 (lowercase hex) of the compact JSON text of a list.
    static QString listMd5(const QJsonArray &models);
};
