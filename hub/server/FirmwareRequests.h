#pragma once
// The firmware requests that need no window: a device's firmware news from the vendor server and the
// firmware file itself. Both block on a local event loop that lets no user input through, are bounded
// in time and size, verify TLS and use no proxy.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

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

struct News
{
    bool answered = false;   // the server gave a JSON answer
    QString error;           // why not, when it did not
    QJsonObject candidate;   // the offered firmware entry; empty when nothing is offered
    QString version() const { return candidate.value(QStringLiteral("version")).toString(); }
    QString url() const { return candidate.value(QStringLiteral("firmwareUrl")).toString(); }
};

// POSTs "api/v3/machine/pcFirmwareInfo" with the hub's form for this device and waits for the answer
// (at most CheckUpgrade::PostTimeoutMs). An offer without an address counts as none.
News askFirmwareNews(const QString &macName, const QString &firmwareVersion, const QString &serialNumber);

} // namespace FirmwareRequests
