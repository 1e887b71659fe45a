#include "DownLoadFileHttps.h"

#include "CurlQtDriver.h"
#include "ExecutableSuffix.h"
#include "InstallTransaction.h"
#include "TlsTrust.h"
#include "appglobals.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>

#include <sys/statvfs.h>

#include <atomic>

namespace {

std::atomic<int> connectTimeoutMs{DownLoadFileHttps::ConnectTimeoutMs};
std::atomic<int> slowWindowSeconds{DownLoadFileHttps::SlowWindowSeconds};
std::function<qint64(const QString &)> freeSpaceProbe;

// The last path segment, decoded; anything that could step out of the download folder or take a
// name of the installs there is dropped.
QString safeFileName(const QUrl &url)
{
    QString name = url.fileName(QUrl::FullyDecoded);
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (!InstallTransaction::isFreeFileName(name))
        return QString();
    return name;
}

// "ZORIX/1.0.0" for the hub version "V1.0.0".
QByteArray userAgent()
{
    QString version = HubVersion;
    if (version.startsWith(QLatin1Char('V'), Qt::CaseInsensitive))
        version.remove(0, 1);
    return "ZORIX/" + version.toLatin1();
}

// A weak entity tag cannot validate a range: it counts as none.
QByteArray strongEtag(const QByteArray &etag)
{
    return etag.startsWith("W/") ? QByteArray() : etag;
}

} // namespace

void DownLoadFileHttps::AnswerHead::take(const QByteArray &line)
{
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "etag") {
        etag = value;
    } else if (name == "last-modified") {
        lastModified = value;
    } else if (name == "content-range") {
        contentRange = value;
    } else if (name == "content-length") {
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        if (!ok || length < 0 || (contentLength >= 0 && length != contentLength))
            lengthsDiffer = true;
        contentLength = ok ? length : contentLength;
    } else if (name == "transfer-encoding") {
        for (const QByteArray &coding : value.split(','))
            transferCodings << coding.trimmed().toLower();
    }
}

DownLoadFileHttps::DownLoadFileHttps(const QString &url, const QString &downloadFolder, QObject *owner)
    : QObject(owner),
      urlText(url),
      downloadFolder(downloadFolder),
      defaultFileName(QStringLiteral("DownloadFile") + executableSuffix()),
      driver(new CurlQtDriver(this)),
      easy(nullptr, curl_easy_cleanup),
      requestHeaders(nullptr, curl_slist_free_all),
      owner(owner),
      ownerProgress(ownerSignal("sigProgress(qreal)"))
{
    connect(driver, &CurlQtDriver::advanced, this, [this] {
        if (bodyAccepted)
            reportProgress(false);
    });
    connect(driver, &CurlQtDriver::finished, this, [this](CURLcode outcome) {
        result = outcome;
        httpFinished();
    });
}

DownLoadFileHttps::~DownLoadFileHttps()
{
    dropTransfer();
    // Gone before the download finished: what was written so far stays only to be resumed.
    if (file)
        file->keepIfResumable();
}

void DownLoadFileHttps::setTimeLimits(int connectMs, int windowSeconds)
{
    connectTimeoutMs = connectMs;
    slowWindowSeconds = windowSeconds;
}

void DownLoadFileHttps::setFreeSpaceProbe(std::function<qint64(const QString &)> probe)
{
    freeSpaceProbe = std::move(probe);
}

qint64 DownLoadFileHttps::freeBytes(const QString &folder)
{
    if (freeSpaceProbe)
        return freeSpaceProbe(folder);
    struct statvfs disk {};
    if (statvfs(QFile::encodeName(folder).constData(), &disk) != 0)
        return -1;
    return qint64(disk.f_bavail) * qint64(disk.f_frsize);
}

bool DownLoadFileHttps::roomFor(qint64 bytes)
{
    if (bytes > diskBudget) {
        const qint64 free = freeBytes(QFileInfo(target).absolutePath());
        // A disk that cannot tell its free space is asked again after the next stretch.
        diskBudget = free < 0 ? FreeSpaceRecheckBytes : qMin(free - MinFreeBytes, FreeSpaceRecheckBytes);
        if (bytes > diskBudget)
            return false;
    }
    diskBudget -= bytes;
    return true;
}

void DownLoadFileHttps::cancel()
{
    // An end of the transfer already on its way is not reported either.
    disconnect(driver, nullptr, this, nullptr);
    dropTransfer();
    if (file) {
        file->keepIfResumable();
        file.reset();
    }
    qDebug().noquote() << QStringLiteral("Download cancelled.");
}

bool DownLoadFileHttps::downloadFile()
{
    const QUrl url = QUrl::fromUserInput(urlText);
    if (!url.isValid()) {
        qDebug().noquote() << QStringLiteral("Download failed: %1.").arg(url.errorString());
        return false;
    }
    if (url.scheme().toLower() != QLatin1String("https")) {
        qDebug().noquote() << QStringLiteral("Download failed: %1 is no HTTPS address.").arg(url.toDisplayString());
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
    // An older file of that name is replaced; anything else there (a link, a folder) is not ours.
    const QFileInfo existing(target);
    if (existing.isSymLink() || (existing.exists() && !existing.isFile())) {
        qDebug().noquote() << QStringLiteral("Unable to save the file %1: it is not a regular file.")
                                  .arg(QDir::toNativeSeparators(target));
        emit sigDownFailed();
        return false;
    }
    if (existing.exists())
        QFile::remove(target);
    file = openFileForWrite(target);
    if (!file)
        return false;
    return startRequest(url);
}

std::unique_ptr<PartFile> DownLoadFileHttps::openFileForWrite(const QString &path)
{
    auto opened = std::make_unique<PartFile>(path);
    if (!opened->open(urlText)) {
        qDebug().noquote() << opened->errorString() + QLatin1Char('.');
        emit sigDownFailed();
        return nullptr;
    }
    return opened;
}

bool DownLoadFileHttps::startRequest(const QUrl &url)
{
    currentUrl = url;
    easy.reset(curl_easy_init());
    if (!easy) {
        failDownload(QStringLiteral("no transfer could be set up"), true);
        return true;
    }
    configureTransfer(url);
    resumedFrom = file->size();
    if (resumedFrom > 0) {
        // The rest of the file, or the whole file again when it is no longer the one begun.
        const QByteArray range = QByteArray::number(resumedFrom) + '-';
        curl_easy_setopt(easy.get(), CURLOPT_RANGE, range.constData());
        requestHeaders.reset(curl_slist_append(nullptr, "If-Range: " + file->record().validator()));
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, requestHeaders.get());
        qDebug().noquote() << QStringLiteral("Download resumed at byte %1.").arg(resumedFrom);
    }
    if (!driver->start(easy.get())) {
        failDownload(QStringLiteral("the transfer could not be started"), true);
        return true;
    }
    return true;
}

void DownLoadFileHttps::configureTransfer(const QUrl &url)
{
    CURL *transfer = easy.get();
    curl_easy_setopt(transfer, CURLOPT_URL, url.toEncoded().constData());
    curl_easy_setopt(transfer, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(transfer, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(transfer, CURLOPT_USERAGENT, userAgent().constData());

    // HTTPS only, on the first address and on every redirect; a bounded chain of redirects.
    curl_easy_setopt(transfer, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(transfer, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(transfer, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(transfer, CURLOPT_MAXREDIRS, long(MaxRedirects));
    // No proxy, whatever the environment says.
    curl_easy_setopt(transfer, CURLOPT_PROXY, "");

    // Peer and host name always verified; the trusted CAs are the system's plus ZORIX_CA_FILE, set
    // into each TLS context (curl's own bundle settings would replace rather than add).
    curl_easy_setopt(transfer, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(transfer, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(transfer, CURLOPT_CAINFO, static_cast<char *>(nullptr));
    curl_easy_setopt(transfer, CURLOPT_CAPATH, static_cast<char *>(nullptr));
    curl_easy_setopt(transfer, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(transfer, CURLOPT_SSL_CTX_FUNCTION, &DownLoadFileHttps::onTlsContext);
    curl_easy_setopt(transfer, CURLOPT_SSL_CTX_DATA, this);

    // TLS 1.2 at least, the newest the server and the TLS library agree on.
    curl_easy_setopt(transfer, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));

    // Bounded in time: reaching the server, and a speed floor. The floor (1 KiB/s held over 60 s,
    // curl measuring over its last few seconds) is passed by the slowest real links (a poor mobile
    // connection gives tens of KiB/s) and by a link that drops out for less than a minute, while a
    // server trickling a few bytes a second fails within the minute instead of holding the hub for days.
    curl_easy_setopt(transfer, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs.load()));
    curl_easy_setopt(transfer, CURLOPT_LOW_SPEED_LIMIT, SpeedFloorBytesPerSecond);
    curl_easy_setopt(transfer, CURLOPT_LOW_SPEED_TIME, long(slowWindowSeconds.load()));
    curl_easy_setopt(transfer, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(cap));

    curl_easy_setopt(transfer, CURLOPT_BUFFERSIZE, ReceiveBufferBytes);
    curl_easy_setopt(transfer, CURLOPT_HEADERFUNCTION, &DownLoadFileHttps::onHeader);
    curl_easy_setopt(transfer, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(transfer, CURLOPT_WRITEFUNCTION, &DownLoadFileHttps::onBody);
    curl_easy_setopt(transfer, CURLOPT_WRITEDATA, this);
}

size_t DownLoadFileHttps::onHeader(char *data, size_t size, size_t count, void *self)
{
    const size_t bytes = size * count;
    QByteArray line(data, int(bytes));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return static_cast<DownLoadFileHttps *>(self)->headerLine(line) ? bytes : 0;
}

size_t DownLoadFileHttps::onBody(char *data, size_t size, size_t count, void *self)
{
    auto *downloader = static_cast<DownLoadFileHttps *>(self);
    const size_t bytes = size * count;
    if (!downloader->bodyAccepted) {
        // The body of an answer that is not the file (a redirect curl does not follow).
        long status = 0;
        curl_easy_getinfo(downloader->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        downloader->refusal = QStringLiteral("the server answered %1").arg(status);
        return CURL_WRITEFUNC_ERROR;
    }
    downloader->arrived = data;
    downloader->arrivedBytes = qint64(bytes);
    downloader->httpReadyRead();
    return downloader->refusal.isEmpty() ? bytes : CURL_WRITEFUNC_ERROR;
}

CURLcode DownLoadFileHttps::onTlsContext(CURL *, void *sslContext, void *)
{
    TlsTrust::addToTlsContext(sslContext);
    return CURLE_OK;
}

bool DownLoadFileHttps::headerLine(const QByteArray &line)
{
    if (bodyAccepted)
        return true;  // trailers after a chunked body
    if (line.startsWith("HTTP/")) {
        head = AnswerHead();
        return true;
    }
    if (!line.isEmpty()) {
        head.take(line);
        return true;
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // An interim answer, or a redirect that curl follows (or refuses by its rules).
    if (status < 200 || (status >= 300 && status < 400))
        return true;
    if (status != 200 && status != 206) {
        refusal = QStringLiteral("the server answered %1").arg(status);
        return false;
    }
    return bodyStarts(status);
}

bool DownLoadFileHttps::bodyStarts(long status)
{
    // Only chunked is taken apart (by curl); any other coding would leave encoded bytes in the file.
    for (const QByteArray &coding : qAsConst(head.transferCodings)) {
        if (coding != "chunked") {
            refusal = QStringLiteral("the transfer coding %1 is not supported").arg(QString::fromLatin1(coding));
            return false;
        }
    }
    if (head.lengthsDiffer) {
        refusal = QStringLiteral("the answer gives differing lengths");
        return false;
    }
    if (status == 206) {
        const PartFile::Record &record = file->record();
        const QByteArray etag = strongEtag(head.etag);
        if (resumedFrom == 0 || !continuesPartFile(head.contentRange)
            || (!record.etag.isEmpty() && etag != record.etag)) {
            refusal = QStringLiteral("the partial answer does not continue the file");
            return false;
        }
        // The body must be exactly the rest of the file the range names.
        if (head.contentLength >= 0 && head.contentLength != record.size - resumedFrom) {
            refusal = QStringLiteral("the partial answer's length does not match its range");
            return false;
        }
        totalBytes = record.size;
    } else {
        if (resumedFrom > 0) {
            qDebug().noquote() << QStringLiteral("Download restarted: the file on the server has changed.");
            resumedFrom = 0;
            if (!file->restart()) {
                refusal = file->errorString();
                return false;
            }
        }
        totalBytes = head.contentLength;
        file->remember({urlText, strongEtag(head.etag), head.lastModified, totalBytes});
    }
    if (totalBytes > cap) {
        refusal = QStringLiteral("the file is larger than %1 bytes").arg(cap);
        return false;
    }
    // Room for the whole rest before the first byte, when its length is known; the free space is
    // looked at again while the body is written.
    const qint64 free = freeBytes(QFileInfo(target).absolutePath());
    if (free >= 0 && free - MinFreeBytes < qMax<qint64>(totalBytes - resumedFrom, 0)) {
        refusal = QStringLiteral("not enough free space on the disk");
        return false;
    }
    diskBudget = 0;
    bodyAccepted = true;
    return true;
}

bool DownLoadFileHttps::continuesPartFile(const QByteArray &contentRange) const
{
    // "bytes <first>-<last>/<size>"
    if (!contentRange.startsWith("bytes "))
        return false;
    const QByteArray range = contentRange.mid(6).trimmed();
    const int dash = range.indexOf('-');
    const int slash = range.indexOf('/');
    if (dash <= 0 || slash <= dash)
        return false;
    bool firstOk = false, lastOk = false, sizeOk = false;
    const qint64 first = range.left(dash).toLongLong(&firstOk);
    const qint64 last = range.mid(dash + 1, slash - dash - 1).toLongLong(&lastOk);
    const qint64 size = range.mid(slash + 1).toLongLong(&sizeOk);
    return firstOk && lastOk && sizeOk && first == resumedFrom && size == file->record().size && last == size - 1;
}

void DownLoadFileHttps::httpReadyRead()
{
    if (!file || !arrived)
        return;
    if (file->size() + arrivedBytes > cap)
        refusal = QStringLiteral("the file is larger than %1 bytes").arg(cap);
    else if (totalBytes >= 0 && file->size() + arrivedBytes > totalBytes)
        refusal = QStringLiteral("the server sent more than the %1 bytes it announced").arg(totalBytes);
    else if (!roomFor(arrivedBytes))
        refusal = QStringLiteral("not enough free space on the disk");
    else if (!file->write(arrived, arrivedBytes))
        refusal = file->errorString();
    arrived = nullptr;
    arrivedBytes = 0;
}

void DownLoadFileHttps::reportProgress(bool last)
{
    if (!last && sinceProgress.isValid() && sinceProgress.elapsed() < ProgressIntervalMs)
        return;
    const qint64 bytes = file ? file->size() : 0;
    if (bytes == 0 && !last)
        return;
    sinceProgress.start();
    networkReplyProgress(bytes, totalBytes);
}

void DownLoadFileHttps::networkReplyProgress(qint64 bytesRead, qint64 totalBytes)
{
    // An unknown total (-1) gives a negative value, as the toolkit's own downloads do.
    const qreal progress = totalBytes == 0 ? 1.0 : double(bytesRead) / double(totalBytes);
    // A receiver may delete this downloader: nothing of it is touched after an emit unless it is alive.
    const QPointer<DownLoadFileHttps> alive(this);
    const QMetaMethod raise = ownerProgress;
    const QPointer<QObject> raisedOn(owner);
    emit sigProgress(progress);
    if (alive && raisedOn && raise.isValid())
        raise.invoke(raisedOn, Qt::DirectConnection, Q_ARG(qreal, progress));
}

QMetaMethod DownLoadFileHttps::ownerSignal(const char *signature) const
{
    if (!owner)
        return QMetaMethod();
    const int index = owner->metaObject()->indexOfSignal(signature);
    return index < 0 ? QMetaMethod() : owner->metaObject()->method(index);
}

void DownLoadFileHttps::dropTransfer()
{
    driver->stop();
    easy.reset();
    requestHeaders.reset();
}

void DownLoadFileHttps::failDownload(const QString &reason, bool keepPartial)
{
    dropTransfer();
    if (file) {
        if (keepPartial)
            file->keepIfResumable();
        else
            file->discard();
        file.reset();
    }
    qDebug().noquote() << QStringLiteral("Download failed: %1.").arg(reason);
    emit sigDownFailed();
}

void DownLoadFileHttps::httpFinished()
{
    if (!refusal.isEmpty()) {
        failDownload(refusal, false);
        return;
    }
    if (result != CURLE_OK) {
        // A network failure: the bytes so far stay when the server can be asked for the rest.
        const QString reason = curlError[0] ? QString::fromLocal8Bit(curlError)
                                            : QString::fromLatin1(curl_easy_strerror(result));
        failDownload(reason, result != CURLE_FILESIZE_EXCEEDED);
        return;
    }
    if (!bodyAccepted) {
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        failDownload(QStringLiteral("the server answered %1").arg(status), false);
        return;
    }
    // Complete only at the announced length: a body that ended early, however cleanly, is no file.
    if (totalBytes >= 0 && file->size() != totalBytes) {
        failDownload(QStringLiteral("the server sent %1 of the %2 bytes it announced").arg(file->size()).arg(totalBytes),
                     false);
        return;
    }
    dropTransfer();
    if (!file->commit()) {
        failDownload(file->errorString(), false);
        return;
    }
    const qint64 bytes = file->size();
    file.reset();
    const QPointer<DownLoadFileHttps> alive(this);
    const QMetaMethod ownerFinished = ownerSignal("sigDownloadFinished()");
    const QPointer<QObject> raisedOn(owner);
    networkReplyProgress(bytes, totalBytes);
    if (!alive)
        return;
    // Nothing of this downloader is touched from here on: a receiver may delete it.
    emit sigDownloadFinished();
    if (raisedOn && ownerFinished.isValid())
        ownerFinished.invoke(raisedOn, Qt::DirectConnection);
}
