/*
 * Decides what entering a model does and builds the texts used around that step. decideEntry
 * compares the entry kept in the cache record with the catalogue's entry; cacheRecord writes that
 * record and cachedEntry reads it back, so both must use the same separator. Results are handed
 * back to the caller and no state is kept between calls.
 */
#include "ModelAppRules.h"

#include "ExecutableSuffix.h"
#include "JsonText.h"
#include "ServerAnswers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>

namespace {
const QString RecordSeparator = QStringLiteral("__M__");
constexpr qint64 Md5BlockSize = 1024 * 1024;

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}
} // namespace

EntryDecision decideEntry(const EntryInputs &in)
{
    // The tests below run from strongest to weakest and the first match returns, so moving one
    // changes the outcome for inputs that fit several.
    EntryDecision decision;
    if (!in.networkAvailable) {
        decision.action = in.executableExists ? EntryAction::Launch : EntryAction::NoApplication;
        return decision;
    }
    if (!in.executableExists || in.cacheRecord.isEmpty()) {
        decision.action = EntryAction::Download;
        return decision;
    }
    const QJsonObject cached = ModelApp::cachedEntry(in.cacheRecord);
    const bool force = ModelApp::forceUpdate(in.catalogueEntry);
    // A put-off update launches the installed application without asking again. A forced one goes
    // on to the version tests, which can still end in a launch when nothing differs.
    if (in.updateDeclined && !force) {
        decision.action = EntryAction::Launch;
        return decision;
    }
    const QString cachedVersion = text(cached, "version");
    const QString offeredVersion = text(in.catalogueEntry, "version");
    // Two missing versions are equal as well, so a differing uuid alone leads to a download here,
    // put-off updates aside.
    if (cachedVersion == offeredVersion && text(cached, "uuid") != text(in.catalogueEntry, "uuid")) {
        decision.action = EntryAction::Download; // same version, rebuilt package
        return decision;
    }
    // A version missing on one side is not taken as an update, even when the entry is forced.
    if (cachedVersion.isEmpty() || offeredVersion.isEmpty() || cachedVersion == offeredVersion) {
        decision.action = EntryAction::Launch;
        return decision;
    }
    // Versions are compared for equality only, so from here on a lower offered version counts as
    // an update too.
    if (force) {
        decision.action = EntryAction::Download;
        return decision;
    }
    // The stored choice covers one version: with "V1.2.0" stored, an offer of "V1.2.0" launches,
    // while "V1.3.0" asks again.
    if (in.hasDontRemind && in.dontRemindVersion == offeredVersion) {
        decision.action = EntryAction::Launch;
        decision.declineVersion = offeredVersion;
        return decision;
    }
    decision.action = EntryAction::Ask;
    return decision;
}

namespace ModelApp {

QString executableName(const QString &macName)
{
    return QString(macName).remove(QLatin1Char('/')) + executableSuffix();
}

QString cacheRecord(const QString &exeMd5, const QJsonObject &entry)
{
    return exeMd5 + RecordSeparator + QString::fromUtf8(QJsonDocument(entry).toJson(QJsonDocument::Compact));
}

QJsonObject cachedEntry(const QString &record)
{
    const int separator = record.lastIndexOf(RecordSeparator);
    // A record without the separator is read as JSON from its first character.
    const QString json = separator < 0 ? record : record.mid(separator + RecordSeparator.size());
    return JsonText::object(json.toUtf8());
}

QString installedVersion(const QString &record)
{
    return text(cachedEntry(record), "version");
}

QString fileMd5(const QString &path)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray block(int(Md5BlockSize), Qt::Uninitialized);
        for (;;) {
            const qint64 got = file.read(block.data(), Md5BlockSize);
            // Zero is the end of the file and a negative count a read error; both have to end the
            // loop.
            if (got <= 0)
                break;
            hash.addData(block.constData(), int(got));
        }
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString launchToken(const QString &modelName, const QString &mcuVersion)
{
    // A version shorter than seven characters goes in whole; "V1.0.0-beta" contributes "V1.0.0-".
    const QByteArray source = (modelName + mcuVersion.left(7)).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(source, QCryptographicHash::Md5).toHex());
}

QString launchLanguageCode(int languageId)
{
    switch (languageId) {
    case 1: return QStringLiteral("en");
    case 2: return QStringLiteral("zh");
    case 3: return QStringLiteral("jp");
    default: return QString();
    }
}

QStringList launchArguments(const LaunchInputs &in)
{
    // Missing values stay in the list as empty strings, so each argument keeps its position. The
    // firmware version is passed only together with a waiting firmware URL.
    return {in.hubTitle,
            in.autolink ? QStringLiteral("autolink") : QStringLiteral("demo"),
            in.token,
            in.declinedVersion,
            in.firmwareUrl.isEmpty() ? QString() : in.firmwareVersion,
            launchLanguageCode(in.languageId)};
}

QString declinedVersionOf(const DeclinedUpdates &declined, const QString &modelName)
{
    for (const auto &pair : declined) {
        if (pair.first == modelName)
            return pair.second;
    }
    return QString();
}

QString updateLogFor(const QJsonObject &info, int languageId)
{
    if (languageId < 1 || languageId > 3)
        return QString();  // a language the server writes no update log for
    bool found = false;
    const QString text = ServerAnswers::localizedText(info.value(QStringLiteral("updateLog")), QStringLiteral("lang"),
                                                      QStringLiteral("log"), ServerAnswers::languageCode(languageId),
                                                      &found);
    if (!found)
        return QString();
    // A null result means no log was found, so an empty log that was found must be returned as
    // empty but not null.
    return text.isNull() ? QStringLiteral("") : text; // found, even when empty
}

QString runningModel(const QString &listing, const QStringList &macNames, const QString &executable)
{
    if (executable.isEmpty()) {
        for (const QString &macName : macNames) {
            const QString name = executableName(macName);
            if (!name.isEmpty() && listing.contains(name))
                return macName;
        }
        return QString();
    }
    if (!listing.contains(executable))
        return QString();
    // A running executable counts only if it belongs to a listed model.
    for (const QString &macName : macNames) {
        if (executableName(macName) == executable)
            return macName;
    }
    return QString();
}

bool forceUpdate(const QJsonObject &entry)
{
    const QJsonValue value = entry.value(QStringLiteral("forceUpdate"));
    // toInt gives 0 for a missing key or a text such as "1", so neither forces an update.
    return value.isBool() ? value.toBool() : value.toInt() != 0;
}

} // namespace ModelApp
