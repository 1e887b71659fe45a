/*
 * Sends small web requests on a timer and reports through a signal whether one got through. Each
 * tick runs probe, which keeps at most one request open and hands its end to evaluate; evaluate
 * sets the state and, after a failure, moves on to the next address. The signal comes with each
 * finished probe, not only when the state changes.
 */
#include "CheckNetworkOnline.h"

#include "TlsTrust.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

CheckNetworkOnline::CheckNetworkOnline(QObject *parent)
    : QObject(parent),
      probeTimer(new QTimer(this)),
      manager(new QNetworkAccessManager(this)),
      probeUrls(defaultProbeUrls())
{
    TlsTrust::ensureApplied();
    connect(probeTimer, &QTimer::timeout, this, &CheckNetworkOnline::probe);
}

CheckNetworkOnline::~CheckNetworkOnline()
{
    // abort() emits finished before it returns, so the reply is disconnected first; otherwise
    // evaluate would run and emit from an object that is being destroyed.
    if (pendingReply) {
        pendingReply->disconnect(this);
        pendingReply->abort();
    }
}

QStringList CheckNetworkOnline::defaultProbeUrls()
{
    const QString configured = qEnvironmentVariable("ZORIX_PROBE_URLS");
    QStringList urls;
    for (const QString &url : configured.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!url.trimmed().isEmpty())
            urls << url.trimmed();
    }
    if (!urls.isEmpty())
        return urls;
    return {QStringLiteral("https://www.baidu.com"), QStringLiteral("https://www.qq.com"),
            QStringLiteral("https://www.163.com"),   QStringLiteral("https://www.taobao.com"),
            QStringLiteral("https://www.jd.com"),    QStringLiteral("https://cn.bing.com")};
}

void CheckNetworkOnline::start()
{
    running = true;
    // The first probe comes one interval later, so isOnline() keeps its earlier value until then.
    probeTimer->start(ProbeIntervalMs);
}

void CheckNetworkOnline::stop()
{
    probeTimer->stop();
    running = false;
}

void CheckNetworkOnline::probe()
{
    if (pendingReply)
        pendingReply->abort();  // finishes it at once: counted as unreachable

    QNetworkRequest request(QUrl(probeUrls.value(probeIndex)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Mozilla/5.0 (Qt-App)"));
    request.setRawHeader("Range", "bytes=0-0");
    request.setSslConfiguration(TlsTrust::requestConfiguration());

    QNetworkReply *reply = manager->get(request);
    pendingReply = reply;
    // A site that ignores the range (or never ends its body) is read and dropped through a small
    // buffer, so a probe never holds more than that.
    reply->setReadBufferSize(64 * 1024);
    connect(reply, &QNetworkReply::readyRead, this, [reply] { reply->skip(reply->bytesAvailable()); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { evaluate(reply); });
}

void CheckNetworkOnline::evaluate(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool failed = reply->error() != QNetworkReply::NoError;
    // A status from 200 to 399 proves that a site answered, even if the transfer then broke off. A
    // failed reply without any status reads as 0 and counts as offline, as does a 404.
    if (failed && (status < 200 || status >= 400)) {
        online = false;
        emit sig_netStatusChanged(false);
        // With six addresses index 5 wraps to 0; a success stays with the same address.
        probeIndex = probeIndex < probeUrls.size() - 1 ? probeIndex + 1 : 0;
    } else {
        online = true;
        emit sig_netStatusChanged(true);
    }
    reply->deleteLater();
    if (pendingReply == reply)
        pendingReply = nullptr;
}
