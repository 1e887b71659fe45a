#pragma once
// The catalogue's models in display order, with the hub's own per-model state.

#include <QJsonObject>
#include <QList>
#include <QString>

struct ModelEntry
{
    QString macName;          // "macName"
    QString pcUrl;            // application package URL
    QString mcuVersion;       // MCU identity matched against the device's version text
    QString exeMd5;           // MD5 of the unpacked executable, set when this run unpacked it
    QJsonObject catalogueObject; // the whole catalogue element
    bool isA2b = false;
    bool isA2bMaster = false;
    bool forceUpdate = false;
    int a2bMixUse = 0;
    QString firmwareVersion;
    QString firmwareUrl;
    bool firmwareDeclined = false;
    QJsonObject firmwareInfo;

    // Builds the record of one catalogue element.
    static ModelEntry fromCatalogue(const QJsonObject &object);
};

// Process-wide model list, GUI thread only.
extern QList<ModelEntry> ModelList;
// Counts the rebuilds of ModelList: an answer asked for one list is not applied to the next.
extern quint64 ModelListGeneration;
