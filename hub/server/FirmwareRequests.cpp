#include "FirmwareRequests.h"

#include "CheckUpgrade.h"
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
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

FetchResult fetchFile(const QUrl &url, int timeoutMs)
{
    FetchResult result;
    // The file is written into the device as it arrives, with nothing but the transport to vouch
    // for it: it is only fetched over HTTPS.
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0
        || url.host().isEmpty()) {
        result.outcome = FetchOutcome::NotHttps;
        result.logLine = QStringLiteral("Network Error:") + QStringLiteral(" not an https address");
        return result;
    }
    TlsTrust::ensureApplied();
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    // The file is held in memory: a body beyond any firmware size is not read on, and a server
    // that never ends it is not waited for.
    ReplyLimit *limit = ReplyLimit::attach(reply.get(), MaxFirmwareBytes, timeoutMs);
    waitFor(reply.get());

    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (limit->timedOut()) {
        result.outcome = FetchOutcome::TimedOut;
        result.logLine = QStringLiteral("Request timed out");
    } else if (limit->tooLarge()) {
        result.outcome = FetchOutcome::TooLarge;
        result.logLine = QStringLiteral("Network Error:") + QStringLiteral(" firmware file too large");
    } else if (reply->error() != QNetworkReply::NoError) {
        result.outcome = FetchOutcome::NetworkError;
        result.logLine = QStringLiteral("Network Error:") + reply->errorString();
    } else if (code.toInt() == 200) {
        result.outcome = FetchOutcome::Ok;
        result.body = limit->body();
    } else {
        result.outcome = FetchOutcome::HttpStatus;
        result.logLine = QStringLiteral("HTTP Status Code:") + code.toString();
    }
    reply->disconnect();
    return result;
}

News askFirmwareNews(const QString &macName, const QString &firmwareVersion, const QString &serialNumber)
{
    News news;
    TlsTrust::ensureApplied();
    const QString urlText = ServerBaseUrl() + QStringLiteral("api/v3/machine/pcFirmwareInfo");
    writeLog(QStringLiteral("发送数据至服务器：") + urlText);

    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(urlText)};
    request.setSslConfiguration(TlsTrust::requestConfiguration());  // TLS 1.2 or later
    const QByteArray body = CheckUpgrade::encodeForm(CheckUpgrade::firmwareForm(macName, firmwareVersion, serialNumber));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
    ReplyLimit *limit = ReplyLimit::attach(reply.get(), CheckUpgrade::MaxAnswerBytes, CheckUpgrade::PostTimeoutMs);
    waitFor(reply.get());

    if (limit->timedOut()) {
        news.error = QStringLiteral("timed out");
    } else if (limit->tooLarge()) {
        news.error = QStringLiteral("answer too large");
    } else if (reply->error() != QNetworkReply::NoError) {
        news.error = reply->errorString();
    } else {
        const QJsonDocument document = QJsonDocument::fromJson(limit->body());
        if (document.isObject()) {
            news.answered = true;
            const QJsonObject answer = document.object();
            if (!answer.isEmpty() && ServerAnswers::hasData(answer)) {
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
    reply->disconnect();
    return news;
}

} // namespace FirmwareRequests
