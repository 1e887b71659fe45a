#include "DownLoadFileHttps.h"

#include "TlsTrust.h"
#include "appglobals.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QStandardPaths>

namespace {

// The last path segment, decoded; anything that could step out of the download folder is dropped.
QString safeFileName(const QUrl &url)
{
    QString name = url.fileName(QUrl::FullyDecoded);
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return name;
}

// Redirects may go from HTTP to HTTPS but never the other way, and never to another scheme.
bool redirectAllowed(const QUrl &from, const QUrl &to)
{
    const QString scheme = to.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && from.scheme().toLower() == QLatin1String("http");
}

} // namespace

DownLoadFileHttps::DownLoadFileHttps(const QString &url, const QString &downloadFolder, QObject *owner)
    : QObject(owner),
      urlText(url),
      downloadFolder(downloadFolder),
      defaultFileName(QStringLiteral("DownloadFile") + ExeSuffix),
      owner(owner),
      ownerProgress(ownerSignal("sigProgress(qreal)"))
{
    TlsTrust::ensureApplied();
}

DownLoadFileHttps::~DownLoadFileHttps()
{
    if (reply) {
        reply->disconnect(this);
        reply->abort();
    }
    // Gone before the download finished: what was written so far is no complete file.
    if (file) {
        file->close();
        file.reset();
        QFile::remove(target);
    }
}

bool DownLoadFileHttps::downloadFile()
{
    const QUrl url = QUrl::fromUserInput(urlText);
    if (!url.isValid()) {
        qDebug().noquote() << QStringLiteral("Download failed: %1.").arg(url.errorString());
        return false;
    }

    QString fileName = safeFileName(url);
    if (fileName.isEmpty())
        fileName = defaultFileName;
    QString folder = downloadFolder;
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    QDir().mkpath(folder);

    target = folder + QLatin1Char('/') + fileName;
    if (QFile::exists(target))
        QFile::remove(target);
    file = openFileForWrite(target);
    if (!file)
        return false;
    redirectCount = 0;
    startRequest(url);
    return true;
}

std::unique_ptr<QFile> DownLoadFileHttps::openFileForWrite(const QString &path)
{
    auto opened = std::make_unique<QFile>(path);
    if (!opened->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qDebug().noquote() << QStringLiteral("Unable to save the file %1: %2.")
                                  .arg(QDir::toNativeSeparators(path), opened->errorString());
        emit sigDownFailed();
        return nullptr;
    }
    return opened;
}

void DownLoadFileHttps::startRequest(const QUrl &url)
{
    currentUrl = url;
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::AnyProtocol);
    request.setSslConfiguration(tls);

    reply = manager.get(request);
    reply->setReadBufferSize(ReadBufferSize);
    connect(reply, &QNetworkReply::finished, this, &DownLoadFileHttps::httpFinished);
    connect(reply, &QNetworkReply::readyRead, this, &DownLoadFileHttps::httpReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &DownLoadFileHttps::networkReplyProgress);
}

void DownLoadFileHttps::httpReadyRead()
{
    if (!file || !reply)
        return;
    // Through one reused buffer: no allocation per chunk.
    if (chunk.isEmpty())
        chunk.resize(int(ReadBufferSize));
    qint64 count = 0;
    while ((count = reply->read(chunk.data(), chunk.size())) > 0) {
        if (file->write(chunk.constData(), count) != count) {
            qDebug().noquote() << QStringLiteral("Unable to save the file %1: %2.")
                                      .arg(QDir::toNativeSeparators(file->fileName()), file->errorString());
            reply->abort();
            return;
        }
    }
}

void DownLoadFileHttps::networkReplyProgress(qint64 bytesRead, qint64 totalBytes)
{
    const qreal progress = double(bytesRead) / double(totalBytes);
    emit sigProgress(progress);
    if (ownerProgress.isValid())
        ownerProgress.invoke(owner, Qt::DirectConnection, Q_ARG(qreal, progress));
}

QMetaMethod DownLoadFileHttps::ownerSignal(const char *signature) const
{
    if (!owner)
        return QMetaMethod();
    const int index = owner->metaObject()->indexOfSignal(signature);
    return index < 0 ? QMetaMethod() : owner->metaObject()->method(index);
}

void DownLoadFileHttps::failDownload(const QString &reason)
{
    if (!target.isEmpty())
        QFile::remove(target);
    qDebug().noquote() << QStringLiteral("Download failed: %1.").arg(reason);
    emit sigDownFailed();
}

void DownLoadFileHttps::httpFinished()
{
    QNetworkReply *finished = reply;
    if (!finished)
        return;
    reply = nullptr;
    finished->deleteLater();

    QString path;
    QString closeError;
    if (file) {
        path = file->fileName();
        // Buffered bytes reach the disk only now: a full disk shows here, not at the last write.
        const bool flushed = file->flush();
        file->close();
        if (!flushed || file->error() != QFileDevice::NoError)
            closeError = QStringLiteral("Unable to save the file %1: %2")
                             .arg(QDir::toNativeSeparators(path), file->errorString());
        file.reset();
    }

    if (finished->error() != QNetworkReply::NoError) {
        failDownload(finished->errorString());
        return;
    }
    if (!closeError.isEmpty()) {
        failDownload(closeError);
        return;
    }

    const QVariant redirection = finished->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (redirection.isNull()) {
        emit sigDownloadFinished();
        const QMetaMethod ownerFinished = ownerSignal("sigDownloadFinished()");
        if (ownerFinished.isValid())
            ownerFinished.invoke(owner, Qt::DirectConnection);
        return;
    }

    const QUrl next = currentUrl.resolved(redirection.toUrl());
    if (++redirectCount > MaxRedirects) {
        failDownload(QStringLiteral("more than %1 redirects").arg(MaxRedirects));
        return;
    }
    if (!redirectAllowed(currentUrl, next)) {
        failDownload(QStringLiteral("redirect from %1 to %2 refused")
                         .arg(currentUrl.toDisplayString(), next.toDisplayString()));
        return;
    }
    file = openFileForWrite(path);
    if (!file) {
        emit sigDownFailed();
        return;
    }
    startRequest(next);
}
