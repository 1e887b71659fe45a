#include "DownLoadFileHttps.h"

#include "ProcessTable.h"
#include "TlsTrust.h"
#include "appglobals.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>

#include <algorithm>
#include <iterator>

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
      defaultFileName(QStringLiteral("DownloadFile") + executableSuffix()),
      owner(owner),
      ownerProgress(ownerSignal("sigProgress(qreal)"))
{
    TlsTrust::ensureApplied();
}

DownLoadFileHttps::~DownLoadFileHttps()
{
    dropSocket();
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
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        qDebug().noquote() << QStringLiteral("Download failed: %1 is no web address.").arg(url.toDisplayString());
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
    answer = HttpResponseParser();
    answer.headReceived = [this] {
        const int status = answer.status();
        return status >= 200 && status < 300;  // anything else is followed or refused without its body
    };
    answer.bodyReceived = [this](const char *data, qint64 size) { return writeBody(data, size); };
    writeError.clear();
    sinceProgress.invalidate();

    socket = new QSslSocket(this);
    socket->setReadBufferSize(ReadBufferSize);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::AnyProtocol);
    socket->setSslConfiguration(tls);
    connect(socket, &QSslSocket::readyRead, this, &DownLoadFileHttps::httpReadyRead);
    connect(socket, &QSslSocket::disconnected, this, &DownLoadFileHttps::connectionEnded);
    connect(socket, &QSslSocket::errorOccurred, this, &DownLoadFileHttps::socketFailed);
    if (url.scheme().toLower() == QLatin1String("https")) {
        connect(socket, &QSslSocket::encrypted, this, &DownLoadFileHttps::sendRequest);
        socket->connectToHostEncrypted(url.host(), quint16(url.port(443)));
    } else {
        connect(socket, &QSslSocket::connected, this, &DownLoadFileHttps::sendRequest);
        socket->connectToHost(url.host(), quint16(url.port(80)));
    }
}

void DownLoadFileHttps::sendRequest()
{
    QByteArray resource = currentUrl.path(QUrl::FullyEncoded).toLatin1();
    if (resource.isEmpty())
        resource = "/";
    if (currentUrl.hasQuery())
        resource += '?' + currentUrl.query(QUrl::FullyEncoded).toLatin1();
    const QByteArray host = currentUrl.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1();
    socket->write("GET " + resource + " HTTP/1.1\r\nHost: " + host
                  + "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

void DownLoadFileHttps::httpReadyRead()
{
    if (!socket || !file)
        return;
    // Through one reused buffer: no allocation per chunk.
    if (chunk.isEmpty())
        chunk.resize(int(ReadBufferSize));
    qint64 count = 0;
    while (answer.state() <= HttpResponseParser::State::Body
           && (count = socket->read(chunk.data(), chunk.size())) > 0)
        answer.feed(chunk.constData(), count);
    if (answer.state() <= HttpResponseParser::State::Body)
        reportProgress(false);
    else
        httpFinished();
}

void DownLoadFileHttps::socketFailed(QAbstractSocket::SocketError error)
{
    // The server closing the connection is not a failure by itself: the disconnect that follows
    // decides whether the answer was complete.
    if (!socket || error == QAbstractSocket::RemoteHostClosedError)
        return;
    const QString reason = socket->errorString();
    dropSocket();
    failDownload(reason);
}

void DownLoadFileHttps::connectionEnded()
{
    // What arrived before the end may complete the answer, and the owner may delete this downloader
    // when it hears of that.
    const QPointer<DownLoadFileHttps> alive(this);
    httpReadyRead();
    if (!alive || !socket)
        return;
    answer.connectionClosed();
    httpFinished();
}

bool DownLoadFileHttps::writeBody(const char *data, qint64 size)
{
    if (file->write(data, size) == size)
        return true;
    writeError = QStringLiteral("Unable to save the file %1: %2")
                     .arg(QDir::toNativeSeparators(file->fileName()), file->errorString());
    return false;
}

void DownLoadFileHttps::reportProgress(bool last)
{
    if (!last && sinceProgress.isValid() && sinceProgress.elapsed() < ProgressIntervalMs)
        return;
    if (answer.bodyBytes() == 0 && !last)
        return;
    sinceProgress.start();
    networkReplyProgress(answer.bodyBytes(), answer.contentLength());
}

void DownLoadFileHttps::networkReplyProgress(qint64 bytesRead, qint64 totalBytes)
{
    // An unknown total (-1) gives a negative value, as the toolkit's own downloads do.
    const qreal progress = totalBytes == 0 ? 1.0 : double(bytesRead) / double(totalBytes);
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

void DownLoadFileHttps::dropSocket()
{
    if (!socket)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    socket = nullptr;
}

void DownLoadFileHttps::failDownload(const QString &reason)
{
    file.reset();
    if (!target.isEmpty())
        QFile::remove(target);
    qDebug().noquote() << QStringLiteral("Download failed: %1.").arg(reason);
    emit sigDownFailed();
}

void DownLoadFileHttps::httpFinished()
{
    dropSocket();
    const HttpResponseParser::State state = answer.state();
    if (state == HttpResponseParser::State::Failed) {
        failDownload(answer.errorText());
        return;
    }
    if (!writeError.isEmpty()) {
        failDownload(writeError);
        return;
    }
    if (state == HttpResponseParser::State::Stopped) {
        followRedirect();
        return;
    }

    // Buffered bytes reach the disk only now: a full disk shows here, not at the last write.
    const bool flushed = file->flush();
    file->close();
    if (!flushed || file->error() != QFileDevice::NoError) {
        failDownload(QStringLiteral("Unable to save the file %1: %2")
                         .arg(QDir::toNativeSeparators(file->fileName()), file->errorString()));
        return;
    }
    file.reset();
    reportProgress(true);
    emit sigDownloadFinished();
    const QMetaMethod ownerFinished = ownerSignal("sigDownloadFinished()");
    if (ownerFinished.isValid())
        ownerFinished.invoke(owner, Qt::DirectConnection);
}

void DownLoadFileHttps::followRedirect()
{
    static const int redirectStatuses[] = {301, 302, 303, 307, 308};
    const int status = answer.status();
    if (std::find(std::begin(redirectStatuses), std::end(redirectStatuses), status) == std::end(redirectStatuses)
        || answer.location().isEmpty()) {
        failDownload(QStringLiteral("the server answered %1").arg(status));
        return;
    }
    const QUrl next = currentUrl.resolved(QUrl::fromEncoded(answer.location()));
    if (++redirectCount > MaxRedirects) {
        failDownload(QStringLiteral("more than %1 redirects").arg(MaxRedirects));
        return;
    }
    if (!redirectAllowed(currentUrl, next)) {
        failDownload(QStringLiteral("redirect from %1 to %2 refused")
                         .arg(currentUrl.toDisplayString(), next.toDisplayString()));
        return;
    }
    // Nothing of a redirect's answer is written, so the file is still empty.
    startRequest(next);
}
