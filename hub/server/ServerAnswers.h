#pragma once
// Taking apart the vendor server's JSON answers: catalogue, firmware news and localised texts.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// What a catalogue answer carries once its "data" string has been parsed.
struct CatalogueContent
{
    bool valid = false;         // "data" holds the text of a JSON object
    QJsonObject catalogue;      // the object inside "data"; empty when "data" is not a JSON object
    bool hasModelList = false;  // "macList" is an array
    QJsonArray modelList;
    bool hasAppList = false;    // "appList" is a non-empty array
    QJsonObject softwareEntry;  // first "appList" object; the catalogue itself otherwise
};

class ServerAnswers
{
public:
    // True when the answer has a "data" member; an answer without it counts as no answer.
    static bool hasData(const QJsonObject &answer);

    static CatalogueContent readCatalogue(const QJsonObject &answer);

    // The firmware offer inside "data": the first element of an array or the object itself;
    // empty when there is nothing to offer.
    static QJsonObject firmwareCandidate(const QJsonObject &answer);

    // Whether a catalogue's hub release is offered: any other version text than ours, and test
    // releases only in developer mode.
    static bool offersHubUpdate(const QJsonObject &softwareEntry, const QString &latestVersion,
                                const QString &ourVersion, bool developerMode);

    // "zh" for Chinese, "ja" for Japanese, "en" for English and anything else.
    static QString languageCode(int languageId);

    // Text of the first element of items whose codeKey equals code; found tells whether one matched.
    static QString localizedText(const QJsonValue &items, const QString &codeKey, const QString &textKey,
                                 const QString &code, bool *found = nullptr);
};
