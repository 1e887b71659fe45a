// Feeds arbitrary bytes to the tile cover reader (as image data, bounded by its allocation limit) and
// to the cover cache naming (as a catalogue's cover address).

#include "CoverFetcher.h"

#include <QBuffer>
#include <QJsonValue>

#include <cstddef>
#include <cstdint>

namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(dropMessage), true);
    (void)quiet;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const QImage image = CoverFetcher::decode(&buffer, QSize(260, 260));
    if (!image.isNull() && (image.width() > 260 || image.height() > 260))
        __builtin_trap();  // never larger than the tile

    const QString folder = QStringLiteral("/cache/image");
    const QString path = CoverFetcher::cachePath(folder, QJsonValue(QString::fromUtf8(bytes)));
    if (!path.isEmpty() && (!path.startsWith(folder + QLatin1Char('/')) || path.mid(folder.size() + 1).contains('/')
                            || path.endsWith(QLatin1String("/..")) || path.endsWith(QLatin1String("/."))))
        __builtin_trap();  // a cached cover is always a file directly inside the folder
    return 0;
}
