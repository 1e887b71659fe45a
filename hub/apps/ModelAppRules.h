#pragma once
// Rules of a model's application package: what entering the model does, the cache record, the
// checksum of a file, the executable's name, the launch arguments and the update text.

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Application updates the user put off in this run: (model name, version) pairs.
using DeclinedUpdates = QList<QPair<QString, QString>>;

// What entering a model does.
enum class EntryAction { Download, Launch, Ask, NoApplication };

struct EntryInputs
{
    bool networkAvailable = true;
    bool executableExists = false;
    QString cacheRecord;          // the model's cache record, unpacked; empty when there is none
    QJsonObject catalogueEntry;   // the model's catalogue element
    bool updateDeclined = false;  // the model has a pair in DeclinedUpdates
    bool hasDontRemind = false;   // the "upgrade_app" settings hold the model's key
    QString dontRemindVersion;    // ... and this value
};

struct EntryDecision
{
    EntryAction action = EntryAction::NoApplication;
    // Not empty: append (model, this version) to DeclinedUpdates (a stored don't-remind choice).
    QString declineVersion;
};

// The decision of entering a model, from the cache record, the catalogue and the user's choices.
EntryDecision decideEntry(const EntryInputs &inputs);

namespace ModelApp {

// Executable file name of a model's application: "macName" without "/" plus the platform suffix.
QString executableName(const QString &macName);

// Cache record text of an unpacked package: executable MD5, "__M__", compact JSON of the entry.
QString cacheRecord(const QString &exeMd5, const QJsonObject &entry);
// The entry stored in a cache record (the JSON after the last "__M__"); empty when unreadable.
QJsonObject cachedEntry(const QString &record);
// "version" of the cached entry; empty when the record is empty or unreadable.
QString installedVersion(const QString &record);

// Lowercase hex MD5 of a file's content, read in blocks; the digest of no data when unreadable.
QString fileMd5(const QString &path);

// Token handed to the application and expected back: MD5 of the model name and the first seven
// characters of its MCU version.
QString launchToken(const QString &modelName, const QString &mcuVersion);

// Language code handed to model applications: "zh" 2, "jp" 3, "en" 1, else empty.
QString launchLanguageCode(int languageId);

struct LaunchInputs
{
    QString hubTitle;
    bool autolink = false;
    QString token;
    QString declinedVersion;   // the model's first put-off version, or empty
    QString firmwareVersion;   // the server's firmware version
    QString firmwareUrl;       // not empty while a firmware update waits
    int languageId = 0;
};

// The six arguments of a model application, in order.
QStringList launchArguments(const LaunchInputs &inputs);

// First put-off version of a model, empty when there is none.
QString declinedVersionOf(const DeclinedUpdates &declined, const QString &modelName);

// Update text of an entry in a language ("updateLog" element whose "lang" fits); null when none.
QString updateLogFor(const QJsonObject &info, int languageId);

// Which model application runs according to a process listing. An empty name looks for any model
// (the first whose executable name is a substring of the listing, in list order); otherwise only
// for that executable name. Returns the model's "macName", or empty.
QString runningModel(const QString &listing, const QStringList &macNames, const QString &executable);

// Reads "forceUpdate" of a catalogue entry (true or a non-zero number).
bool forceUpdate(const QJsonObject &entry);

} // namespace ModelApp
