/*
 * Maps a cover URL to a file in the image folder, reads that file when it exists, and otherwise
 * downloads, decodes and stores the cover. Both routes share cachePath(), so a stored cover is
 * found again, and decode(), so one set of limits holds for disk and network. fetch() only starts
 * the request; its finished handler passes the body to finish(), which either counts a failure for
 * the URL or saves the bytes and emits the image.
 */
#include "CoverFetcher.h"

#include "ReplyLimit.h"
#include "TlsTrust.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUrl>

namespace {

// Formats whose readers tell the image size from the header, so the limit can be checked before decoding.
bool formatAllowed(const QByteArray &format)
{
    static const QList<QByteArray> allowed{"png", "jpeg", "jpg", "bmp", "gif"};
    return allowed.contains(format.toLower());
}

} // namespace

CoverFetcher::CoverFetcher(const QString &imageDir, QObject *parent)
    : QObject(parent), imageDir(imageDir)
{
    TlsTrust::ensureApplied();
}

QString CoverFetcher::cachePath(const QString &imageDir, const QJsonValue &url)
{
    if (!url.isString())
        return QString();
    const QUrl address(url.toString());
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return QString();
    // Decoding can turn %5C into a backslash, so only the part after the last separator of either
    // kind is kept: "a%5Cb.png" gives "b.png".
    QString name = address.fileName(QUrl::FullyDecoded);
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    name = name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    // Joined as text: QDir::filePath would take a name such as ":x" for an absolute (resource) path.
    return imageDir.endsWith(QLatin1Char('/')) ? imageDir + name : imageDir + QLatin1Char('/') + name;
}

QImage CoverFetcher::decode(QIODevice *device, const QSize &box)
{
    QImageReader reader(device);
    reader.setDecideFormatFromContent(true);
    if (!formatAllowed(reader.format()))
        return QImage();
    const QSize size = reader.size();
    // The product is taken in 64 bits because two int sides could overflow. 4096 x 4096 x 4 is
    // exactly the limit and passes; 4097 x 4096 is refused.
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() * 4 > MaxDecodeBytes)
        return QImage();
    QSize target = size;
    // Only shrinks: 1000 x 500 in a 200 x 200 box becomes 200 x 100, while 50 x 50 stays as it is.
    if (target.width() > box.width() || target.height() > box.height())
        target.scale(box, Qt::KeepAspectRatio);
    // A very thin image can round down to nothing: 5000 x 1 in a 100 x 100 box gives a height of
    // 0.
    if (target.isEmpty())
        return QImage();
    if (target != size)
        reader.setScaledSize(target);
    QImage image = reader.read();
    if (!image.isNull() && image.size() != target)
        image = image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

QImage CoverFetcher::decodeFile(const QString &path, const QSize &box)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxCoverBytes)
        return QImage();
    return decode(&file, box);
}

QImage CoverFetcher::cached(const QJsonValue &url, const QSize &box) const
{
    const QString path = cachePath(imageDir, url);
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return QImage();
    const QImage image = decodeFile(path, box);
    if (image.isNull())
        QFile::remove(path);  // no image: fetch it again rather than keep it for ever
    return image;
}

bool CoverFetcher::fetch(const QJsonValue &url, const QSize &box)
{
    const QString path = cachePath(imageDir, url);
    const QString text = url.toString();
    if (path.isEmpty() || failed.value(text) >= MaxAttemptsPerRun)
        return false;

    QNetworkRequest request{QUrl(text)};
    request.setSslConfiguration(TlsTrust::requestConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.get(request);
    ReplyLimit *limit = ReplyLimit::attach(reply, MaxCoverBytes, CoverTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, [=] {
        // Redirects are not followed, and a 301 arrives without a network error, so the status
        // must be compared with 200 as well.
        const bool ok = reply->error() == QNetworkReply::NoError
            && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        finish(text, path, ok ? limit->body() : QByteArray(), box, ok);
        reply->deleteLater();
    });
    return true;
}

void CoverFetcher::finish(const QString &url, const QString &path, const QByteArray &body, const QSize &box, bool ok)
{
    QImage image;
    if (ok) {
        QBuffer buffer;
        buffer.setData(body);
        buffer.open(QIODevice::ReadOnly);
        image = decode(&buffer, box);
    }
    if (image.isNull()) {
        // Download errors and undecodable bodies count alike. After the second one fetch() refuses
        // this URL, and a later success does not reset the count.
        failed[url] += 1;
        emit coverFailed(url);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The received bytes are stored, not the scaled image, so cached() can decode them for another
    // box. QSaveFile replaces the target only on commit, so a short write leaves no partial cover;
    // the image is still delivered if saving fails.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(body) == body.size())
        file.commit();
    emit coverReady(url, image);
}
