#pragma once
// The firmware requests that need no window: a device's firmware news from the vendor server and the
// firmware file itself. Both are bounded in time and size, verify TLS and use no proxy; each comes in
// a blocking form (a local event loop that lets no user input through, for the command line) and in
// a form that returns at once and hands its answer to a callback (for the hub's window).

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkReply;
class QObject;

namespace FirmwareRequests {

constexpr int FetchTimeoutMs = 10000;
constexpr qint64 MaxFirmwareBytes = 16 * 1024 * 1024; // far above any firmware file

enum class FetchOutcome { Ok, NotHttps, TimedOut, TooLarge, NetworkError, HttpStatus };

struct FetchResult
{
    FetchOutcome outcome = FetchOutcome::NetworkError;
    QByteArray body;   // the whole file when outcome is Ok
    QString logLine;   // the debug line of a failure, as the hub writes it
};

// GETs a firmware file whole: only an https address with a host is asked.
FetchResult fetchFile(const QUrl &url, int timeoutMs = FetchTimeoutMs);
// The same without waiting: done runs on the event loop with the result, unless context has gone
// or cancel() was called first. Null when nothing was asked (done has run already, NotHttps).
QNetworkReply *startFetch(const QUrl &url, QObject *context, std::function<void(const FetchResult &)> done,
                          int timeoutMs = FetchTimeoutMs);
// Stops a request started here: its callback never runs.
void cancel(QNetworkReply *reply);

struct News
{
    bool answered = false;   // the server gave a JSON answer
    bool withData = false;   // ... that holds "data" (empty or not)
    bool networkFailed = false; // no whole answer came: unreachable, an HTTP error, too slow or too large
    QString error;           // why not, when it did not
    QJsonObject candidate;   // the offered firmware entry; empty when nothing is offered
    QString version() const { return candidate.value(QStringLiteral("version")).toString(); }
    QString url() const { return candidate.value(QStringLiteral("firmwareUrl")).toString(); }
};

// POSTs "api/v3/machine/pcFirmwareInfo" with the hub's form for this device and waits for the answer
// (at most CheckUpgrade::PostTimeoutMs). An offer without an address counts as none.
News askFirmwareNews(const QString &macName, const QString &firmwareVersion, const QString &serialNumber);
// The same without waiting, with a callback as startFetch().
QNetworkReply *startFirmwareNews(const QString &macName, const QString &firmwareVersion, const QString &serialNumber,
                                 QObject *context, std::function<void(const News &)> done);

} // namespace FirmwareRequests
