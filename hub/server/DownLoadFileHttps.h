#pragma once
// Streams one file from a URL to disk with progress, following a bounded number of safe redirects.

#include <QByteArray>
#include <QMetaMethod>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkReply;

class DownLoadFileHttps : public QObject
{
    Q_OBJECT
public:
    // Longest chain of redirects followed before the download counts as failed.
    static constexpr int MaxRedirects = 10;
    // Bytes the network layer may hold before they are written to the file.
    static constexpr qint64 ReadBufferSize = 1024 * 1024;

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
    void httpFinished();
    void httpReadyRead();
    void networkReplyProgress(qint64 bytesRead, qint64 totalBytes);

private:
    std::unique_ptr<QFile> openFileForWrite(const QString &path);
    void startRequest(const QUrl &url);
    void failDownload(const QString &reason);
    // The owner's signal of that signature, invalid when it has none (looked up once, not per chunk).
    QMetaMethod ownerSignal(const char *signature) const;

    QString urlText;
    QString downloadFolder;
    QString defaultFileName;
    QUrl currentUrl;
    QNetworkAccessManager manager;
    QPointer<QNetworkReply> reply;
    std::unique_ptr<QFile> file;
    QObject *owner;
    QMetaMethod ownerProgress;
    QByteArray chunk;
    QString target;
    int redirectCount = 0;
};
