#pragma once
// Streams one file from an HTTPS address to disk with progress: through libcurl on the caller's event
// loop, bounded in time, speed and size, never leaving HTTPS, into "<name>.part" until the whole announced
// length is there, and resuming an earlier partial download of the same address when the server
// confirms the file is unchanged.

#include "PartFile.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <functional>
#include <memory>

class CurlQtDriver;

class DownLoadFileHttps : public QObject
{
    Q_OBJECT
public:
    // Longest chain of redirects followed before the download counts as failed.
    static constexpr int MaxRedirects = 10;
    // Shortest time between two progress signals (the last one always comes).
    static constexpr int ProgressIntervalMs = 100;
    // Longest time to reach the server (TCP and TLS).
    static constexpr int ConnectTimeoutMs = 15000;
    // The slowest transfer kept up: under SpeedFloorBytesPerSecond for SlowWindowSeconds on end (a
    // server that sends nothing at all included) fails the download.
    static constexpr long SpeedFloorBytesPerSecond = 1024;
    static constexpr int SlowWindowSeconds = 60;
    // Largest file taken when the caller sets no cap of its own.
    static constexpr qint64 DefaultMaxBytes = qint64(2) * 1024 * 1024 * 1024;
    // Free space a download always leaves on the disk of its folder.
    static constexpr qint64 MinFreeBytes = qint64(256) * 1024 * 1024;
    // Bytes written at most before the free space is looked at again.
    static constexpr qint64 FreeSpaceRecheckBytes = qint64(64) * 1024 * 1024;
    // Bytes curl reads from the network at once: large enough for curl's pace, small enough that the
    // memory used does not depend on the size of the file.
    static constexpr long ReceiveBufferBytes = 512 * 1024;

    // owner is also the parent; its sigProgress(qreal) and sigDownloadFinished() are raised too.
    DownLoadFileHttps(const QString &url, const QString &downloadFolder, QObject *owner);
    ~DownLoadFileHttps() override;

    // Prepares the target file and starts the transfer; true when the transfer has started.
    bool downloadFile();
    // Where the file is written; empty before downloadFile.
    QString targetPath() const { return target; }
    // A file larger than maxBytes fails the download and its part file goes; 0 or less means the
    // default cap. Set before downloadFile.
    void setMaxBytes(qint64 maxBytes) { cap = maxBytes > 0 ? maxBytes : DefaultMaxBytes; }
    qint64 maxBytes() const { return cap; }
    // Stops the transfer without a signal; what has arrived stays in the part file when the server
    // can be asked for the rest, so that the next download of the address resumes. The downloader
    // is done with afterwards.
    void cancel();
    // Shorter time bounds for every downloader made from now on in this process (tests): the
    // connect time, and the window over which the speed floor is held.
    static void setTimeLimits(int connectTimeoutMs, int slowWindowSeconds);
    // Tells the bytes free for a folder in place of the file system (tests); empty: the file system.
    static void setFreeSpaceProbe(std::function<qint64(const QString &folder)> probe);

signals:
    void sigProgress(qreal progress);
    void sigDownloadFinished();
    void sigDownFailed();

private slots:
    // Writes what has arrived of the answer's body to the file.
    void httpReadyRead();
    // Acts on the answer once it is complete, stopped or failed.
    void httpFinished();
    void networkReplyProgress(qint64 bytesRead, qint64 totalBytes);

private:
    // The headers of one answer that decide what happens to its body.
    struct AnswerHead
    {
        QByteArray etag;
        QByteArray lastModified;
        QByteArray contentRange;
        qint64 contentLength = -1;
        QList<QByteArray> transferCodings;
        bool lengthsDiffer = false;  // two Content-Length headers that disagree
        void take(const QByteArray &line);
    };

    static size_t onHeader(char *data, size_t size, size_t count, void *self);
    static size_t onBody(char *data, size_t size, size_t count, void *self);
    static CURLcode onTlsContext(CURL *easy, void *sslContext, void *self);

    std::unique_ptr<PartFile> openFileForWrite(const QString &path);
    bool startRequest(const QUrl &url);
    void configureTransfer(const QUrl &url);
    // One header line of any answer of the chain; false stops the transfer.
    bool headerLine(const QByteArray &line);
    // The head of the answer whose body is the file has arrived; false stops the transfer.
    bool bodyStarts(long status);
    bool continuesPartFile(const QByteArray &contentRange) const;
    // At most one progress report per ProgressIntervalMs; the last one always goes out.
    void reportProgress(bool last);
    void failDownload(const QString &reason, bool keepPartial);
    // Whether bytes more may be written and still leave MinFreeBytes free on the folder's disk.
    bool roomFor(qint64 bytes);
    static qint64 freeBytes(const QString &folder);
    void dropTransfer();
    // The owner's signal of that signature, invalid when it has none (looked up once, not per chunk).
    QMetaMethod ownerSignal(const char *signature) const;

    QString urlText;
    QString downloadFolder;
    QString defaultFileName;
    QUrl currentUrl;
    CurlQtDriver *driver;
    std::unique_ptr<CURL, void (*)(CURL *)> easy;
    std::unique_ptr<curl_slist, void (*)(curl_slist *)> requestHeaders;
    std::unique_ptr<PartFile> file;
    QObject *owner;
    QMetaMethod ownerProgress;
    QElapsedTimer sinceProgress;
    QString target;
    qint64 cap = DefaultMaxBytes;
    qint64 diskBudget = 0;       // bytes that may be written before the free space is looked at again

    AnswerHead head;
    bool bodyAccepted = false;   // the head of the file's answer has been accepted
    qint64 resumedFrom = 0;      // bytes kept from an earlier download
    qint64 totalBytes = -1;      // of the whole file; -1 when unknown
    const char *arrived = nullptr;
    qint64 arrivedBytes = 0;
    QString refusal;             // why a callback stopped the transfer
    CURLcode result = CURLE_OK;
    char curlError[CURL_ERROR_SIZE] = {};
};
