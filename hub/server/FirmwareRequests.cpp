/*
 * Downloads a firmware file and posts the query for firmware news, each in a blocking form and in
 * one that reports through a callback. Both forms share their steps: a request function applies
 * the TLS trust, sends, and attaches a ReplyLimit to the reply; after the finish an outcome
 * function turns the reply into a plain value, reading the body from that ReplyLimit child. The
 * blocking calls wait in a local event loop on a manager of their own. The start calls parent a
 * new manager to the context and return the reply, which cancel() accepts.
 */
#include "FirmwareRequests.h"

#include "CheckUpgrade.h"
#include "JsonText.h"
#include "ReplyLimit.h"
#include "ServerAnswers.h"
#include "TlsTrust.h"
#include "appglobals.h"
#include "debuglog.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <memory>

namespace FirmwareRequests {

namespace {

// Waits for the reply without letting user input through.
void waitFor(QNetworkReply *reply)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished does not emit finished again, so entering the loop then
    // would never return. Timers and sockets still run inside the loop, so other slots can be
    // called during the wait.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

bool isHttpsAddress(const QUrl &url)
{
    return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !url.host().isEmpty();
}

FetchResult notHttps()
{
    FetchResult result;
    result.outcome = FetchOutcome::NotHttps;
    result.logLine = QStringLiteral("Network Error:") + QStringLiteral(" not an https address");
    return result;
}

QNetworkReply *getFile(QNetworkAccessManager &manager, const QUrl &url, int timeoutMs)
{
    TlsTrust::ensureApplied();
    // The address check sees only the first URL; with this policy a redirect from https down to
    // http ends as a reply error and so as NetworkError.
    manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    // The file is held in memory: a body beyond any firmware size is not read on, and a server
    // that never ends it is not waited for.
    ReplyLimit::attach(reply, MaxFirmwareBytes, timeoutMs);
    return reply;
}

FetchResult fetchResultOf(QNetworkReply *reply)
{
    FetchResult result;
    ReplyLimit *limit = reply->findChild<ReplyLimit *>();
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The limit's verdicts come before the reply's own error: an aborted reply also carries an
    // error, which would otherwise hide the timeout or the size as a plain NetworkError.
    if (limit->timedOut()) {
        result.outcome = FetchOutcome::TimedOut;
        result.logLine = QStringLiteral("Request timed out");
    } else if (limit->tooLarge()) {
        result.outcome = FetchOutcome::TooLarge;
        result.logLine = QStringLiteral("Network Error:") + QStringLiteral(" firmware file too large");
    } else if (reply->error() != QNetworkReply::NoError) {
        result.outcome = FetchOutcome::NetworkError;
        // Only 200 yields a body. Qt turns a 404 into a reply error above, so HttpStatus is left
        // for answers such as 204.
        result.logLine = QStringLiteral("Network Error:") + reply->errorString();
    } else if (code.toInt() == 200) {
        result.outcome = FetchOutcome::Ok;
        result.body = limit->body();
    } else {
        result.outcome = FetchOutcome::HttpStatus;
        result.logLine = QStringLiteral("HTTP Status Code:") + code.toString();
    }
    return result;
}

QNetworkReply *postFirmwareNews(QNetworkAccessManager &manager, const QString &macName, const QString &firmwareVersion,
                                const QString &serialNumber)
{
    TlsTrust::ensureApplied();
    const QString urlText = ServerBaseUrl() + QStringLiteral("api/v3/machine/pcFirmwareInfo");
    writeLog(QStringLiteral("发送数据至服务器：") + urlText);
    QNetworkRequest request{QUrl(urlText)};
    request.setSslConfiguration(TlsTrust::requestConfiguration());  // TLS 1.2 or later
    const QByteArray body = CheckUpgrade::encodeForm(CheckUpgrade::firmwareForm(macName, firmwareVersion, serialNumber));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // The manager keeps its own share of the byte array, so the local body may go out of scope
    // while the upload runs.
    QNetworkReply *reply = manager.post(request, body);
    ReplyLimit::attach(reply, CheckUpgrade::MaxAnswerBytes, CheckUpgrade::PostTimeoutMs);
    return reply;
}

// The flags build on each other: a reply was read, it was a JSON object, it held data, it named a
// firmware URL. An empty object gives answered without withData and sets no error.
News newsOf(QNetworkReply *reply)
{
    News news;
    news.networkFailed = true; // until a whole answer is read
    ReplyLimit *limit = reply->findChild<ReplyLimit *>();
    if (limit->timedOut()) {
        news.error = QStringLiteral("timed out");
    } else if (limit->tooLarge()) {
        news.error = QStringLiteral("answer too large");
    } else if (reply->error() != QNetworkReply::NoError) {
        news.error = reply->errorString();
    } else {
        news.networkFailed = false;
        const QJsonDocument document = JsonText::parse(limit->body());
        if (document.isObject()) {
            news.answered = true;
            const QJsonObject answer = document.object();
            if (!answer.isEmpty() && ServerAnswers::hasData(answer)) {
                news.withData = true;
                // A candidate without a firmwareUrl is dropped while withData stays true, so
                // withData alone does not promise a usable candidate.
                const QJsonObject candidate = ServerAnswers::firmwareCandidate(answer);
                if (!candidate.value(QStringLiteral("firmwareUrl")).toString().isEmpty())
                    news.candidate = candidate;
            }
        } else {
            news.error = QStringLiteral("answer is not JSON");
        }
    }
    if (!news.error.isEmpty())
        writeLog(QStringLiteral("请求错误：") + news.error);
    return news;
}

// Runs done with the reply's outcome once it has finished; the manager (and with it the reply)
// belongs to context and goes once the answer has been handed over.
template<typename Outcome>
QNetworkReply *whenFinished(QNetworkAccessManager *manager, QNetworkReply *reply, QObject *context,
                            Outcome (*outcomeOf)(QNetworkReply *), std::function<void(const Outcome &)> done)
{
    // With context as the receiver, done is not called once context is gone.
    QObject::connect(reply, &QNetworkReply::finished, context, [manager, reply, outcomeOf, done] {
        const Outcome outcome = outcomeOf(reply);
        reply->disconnect();
        // Deletion is deferred because this runs inside a signal of the reply, which the manager
        // owns. The outcome has been taken out by then, and the reply is not used after done.
        manager->deleteLater();
        done(outcome);
    });
    return reply;
}

} // namespace

FetchResult fetchFile(const QUrl &url, int timeoutMs)
{
    // The file is written into the device as it arrives, with nothing but the transport to vouch
    // for it: it is only fetched over HTTPS.
    if (!isHttpsAddress(url))
        return notHttps();
    QNetworkAccessManager manager;
    // Declared after the manager, so the reply is destroyed first and leaves the manager's
    // children; the other order would delete it twice.
    std::unique_ptr<QNetworkReply> reply(getFile(manager, url, timeoutMs));
    waitFor(reply.get());
    const FetchResult result = fetchResultOf(reply.get());
    reply->disconnect();
    return result;
}

QNetworkReply *startFetch(const QUrl &url, QObject *context, std::function<void(const FetchResult &)> done, int timeoutMs)
{
    // For a refused address done runs before this function returns, and the null result is one
    // that cancel() ignores.
    if (!isHttpsAddress(url)) {
        done(notHttps());
        return nullptr;
    }
    auto *manager = new QNetworkAccessManager(context);
    return whenFinished<FetchResult>(manager, getFile(*manager, url, timeoutMs), context, &fetchResultOf, std::move(done));
}

void cancel(QNetworkReply *reply)
{
    if (!reply)
        return;
    // abort() emits finished, so the connections are cut first to keep done from being called. The
    // pointer must still be live: after the callback has run, the manager and its reply are
    // already due for deletion.
    reply->disconnect();
    reply->abort();
    if (QNetworkAccessManager *manager = reply->manager())
        manager->deleteLater();
}

News askFirmwareNews(const QString &macName, const QString &firmwareVersion, const QString &serialNumber)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(postFirmwareNews(manager, macName, firmwareVersion, serialNumber));
    waitFor(reply.get());
    const News news = newsOf(reply.get());
    reply->disconnect();
    return news;
}

QNetworkReply *startFirmwareNews(const QString &macName, const QString &firmwareVersion, const QString &serialNumber,
                                 QObject *context, std::function<void(const News &)> done)
{
    auto *manager = new QNetworkAccessManager(context);
    return whenFinished<News>(manager, postFirmwareNews(*manager, macName, firmwareVersion, serialNumber), context, &newsOf,
                              std::move(done));
}

} // namespace FirmwareRequests
