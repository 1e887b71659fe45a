#pragma once
// Streams one file from a URL to disk with progress, following a bounded number of safe redirects.
// The transfer runs on one socket in the caller's thread: no hand-over between threads per chunk.

#include "HttpResponseParser.h"

#include <QByteArray>
#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QFile;
class QSslSocket;

class DownLoadFileHttps : public QObject
{
    Q_OBJECT
public:
    // Longest chain of redirects followed before the download counts as failed.
    static constexpr int MaxRedirects = 10;
    // Bytes the socket may hold before they are written to the file. Small enough that no buffer on
    // the way is ever large enough for the allocator to hand memory back and fault it in again.
    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // Shortest time between two progress signals (the last one always comes).
    static constexpr int ProgressIntervalMs = 100;

    // owner is also the parent; its sigProgress(qreal) and sigDownloadFinished() are raised too.
    DownLoadFileHttps(const QString &url, const QString &downloadFolder, QObject *owner);
    ~DownLoadFileHttps() override;

    // Prepares the target file and starts the transfer; true when the transfer has started.
    bool downloadFile();
    // Where the file is written; empty before downloadFile.
    QString targetPath() const { return target; }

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
    std::unique_ptr<QFile> openFileForWrite(const QString &path);
    void startRequest(const QUrl &url);
    void sendRequest();
    void socketFailed(QAbstractSocket::SocketError error);
    void connectionEnded();
    void followRedirect();
    bool writeBody(const char *data, qint64 size);
    // At most one progress report per ProgressIntervalMs; the last one always goes out.
    void reportProgress(bool last);
    void dropSocket();
    void failDownload(const QString &reason);
    // The owner's signal of that signature, invalid when it has none (looked up once, not per chunk).
    QMetaMethod ownerSignal(const char *signature) const;

    QString urlText;
    QString downloadFolder;
    QString defaultFileName;
    QUrl currentUrl;
    QPointer<QSslSocket> socket;
    HttpResponseParser answer;
    std::unique_ptr<QFile> file;
    QString writeError;
    QObject *owner;
    QMetaMethod ownerProgress;
    QElapsedTimer sinceProgress;
    QByteArray chunk;
    QString target;
    int redirectCount = 0;
};
