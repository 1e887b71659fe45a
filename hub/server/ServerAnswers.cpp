/*
 * Reads the fields the hub needs out of answers whose "data" member is itself JSON text. The
 * catalogue and firmware readers parse that text through one helper and turn missing or wrongly
 * typed parts into empty objects and false flags; the remaining functions compare versions and
 * pick texts. No function here keeps state between calls.
 */
#include "ServerAnswers.h"

#include "JsonText.h"

#include <QJsonDocument>

namespace {

// Needs a second parse because "data" is a string holding JSON; a nested object there has no
// string value and reads as empty text.
QJsonDocument parseDataString(const QJsonObject &answer)
{
    return JsonText::parse(answer.value(QStringLiteral("data")).toString().toUtf8());
}

} // namespace

bool ServerAnswers::hasData(const QJsonObject &answer)
{
    return answer.contains(QStringLiteral("data"));
}

CatalogueContent ServerAnswers::readCatalogue(const QJsonObject &answer)
{
    CatalogueContent content;
    const QJsonDocument document = parseDataString(answer);
    content.valid = document.isObject();
    content.catalogue = document.object();
    // The catalogue stands in until a first "appList" object replaces it; a first element of
    // another type leaves it in place, though hasAppList is then true.
    content.softwareEntry = content.catalogue;

    const QJsonValue models = content.catalogue.value(QStringLiteral("macList"));
    if (models.isArray()) {
        content.hasModelList = true;
        content.modelList = models.toArray();
    }
    const QJsonValue releases = content.catalogue.value(QStringLiteral("appList"));
    if (releases.isArray() && !releases.toArray().isEmpty()) {
        content.hasAppList = true;
        const QJsonValue first = releases.toArray().first();
        if (first.isObject())
            content.softwareEntry = first.toObject();
    }
    return content;
}

QJsonObject ServerAnswers::firmwareCandidate(const QJsonObject &answer)
{
    const QJsonDocument document = parseDataString(answer);
    if (document.isArray())
        return document.array().isEmpty() ? QJsonObject() : document.array().first().toObject();
    return document.object();
}

bool ServerAnswers::offersHubUpdate(const QJsonObject &softwareEntry, const QString &latestVersion,
                                    const QString &ourVersion, bool developerMode)
{
    // A missing or non-boolean "isDebug", such as the number 1, reads as false and counts as an
    // ordinary release.
    const bool testRelease = softwareEntry.value(QStringLiteral("isDebug")).toBool();
    return latestVersion != ourVersion && (!testRelease || developerMode);
}

QString ServerAnswers::languageCode(int languageId)
{
    switch (languageId) {
    case 2:
        return QStringLiteral("zh");
    case 3:
        return QStringLiteral("ja");
    default:
        return QStringLiteral("en");
    }
}

QString ServerAnswers::localizedText(const QJsonValue &items, const QString &codeKey, const QString &textKey,
                                     const QString &code, bool *found)
{
    // Cleared first so that a return without a match leaves false; a match with an empty text
    // still reports true.
    if (found)
        *found = false;
    if (!items.isArray())
        return QString();
    for (const QJsonValue item : items.toArray()) {
        const QJsonObject element = item.toObject();
        if (element.value(codeKey).toString() == code) {
            if (found)
                *found = true;
            return element.value(textKey).toString();
        }
    }
    return QString();
}
