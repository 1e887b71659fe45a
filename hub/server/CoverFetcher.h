#pragma once
// Fetches tile cover images in the background, each bounded in size and time, decodes them under an
// allocation limit at the size they are shown, and keeps only the ones that decode in the image folder.

#include <QHash>
#include <QImage>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSize>
#include <QString>

class QIODevice;

class CoverFetcher : public QObject
{
    Q_OBJECT
public:
    // Largest cover file taken from the server or the cache.
    static constexpr qint64 MaxCoverBytes = 4 * 1024 * 1024;
    // Time a cover may take from request to its last byte.
    static constexpr int CoverTimeoutMs = 5000;
    // Largest image memory a decode may allocate (4096 x 4096 pixels of 32 bits).
    static constexpr qint64 MaxDecodeBytes = 64 * 1024 * 1024;
    // A cover that failed is fetched once more in a run, then no more.
    static constexpr int MaxAttemptsPerRun = 2;

    explicit CoverFetcher(const QString &imageDir, QObject *parent = nullptr);

    // Where a cover URL is cached: the image folder + the URL's file name. Empty for a value that is no
    // http(s) URL or whose file name is empty, "." or "..", so that it never names the folder itself.
    static QString cachePath(const QString &imageDir, const QJsonValue &url);

    // Decodes an image that needs no more than MaxDecodeBytes once decoded, fitted into box
    // (keeping its aspect ratio, never enlarged). Null when it is no image or too large.
    static QImage decode(QIODevice *device, const QSize &box);
    static QImage decodeFile(const QString &path, const QSize &box);

    // The cached cover of a URL, decoded; a cached file that does not decode is removed. Null when
    // there is none.
    QImage cached(const QJsonValue &url, const QSize &box) const;

    // Starts fetching a cover; coverReady or coverFailed follows (never from within this call).
    // Returns false, with no signal, when the URL is unusable or has failed too often in this run.
    bool fetch(const QJsonValue &url, const QSize &box);

    // How many fetches of the URL have failed in this run.
    int failures(const QString &url) const { return failed.value(url); }

signals:
    void coverReady(const QString &url, const QImage &image);
    void coverFailed(const QString &url);

private:
    void finish(const QString &url, const QString &path, const QByteArray &body, const QSize &box, bool ok);

    QString imageDir;
    QNetworkAccessManager manager;
    QHash<QString, int> failed;
};
