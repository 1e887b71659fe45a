#include "PackedText.h"

#include <QByteArray>

namespace {

bool isLowerOrUpperHex(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// Deflate never packs more than 1032 bytes into one, so a larger announced size is corrupt and
// must not make qUncompress reserve it.
constexpr qint64 MaxDeflateRatio = 1032;

} // namespace

QString PackedText::pack(const QString &text)
{
    return QString::fromLatin1(qCompress(text.toUtf8()).toHex());
}

QString PackedText::unpack(const QString &packed)
{
    if (packed.isEmpty() || packed.size() % 2 != 0 || !isLowerOrUpperHex(packed))
        return QString();
    const QByteArray compressed = QByteArray::fromHex(packed.toLatin1());
    if (compressed.size() < 5)
        return QString();
    const auto *bytes = reinterpret_cast<const uchar *>(compressed.constData());
    const qint64 announced = (qint64(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    if (announced > (compressed.size() - 4) * MaxDeflateRatio + 64)
        return QString();
    return QString::fromUtf8(qUncompress(compressed));
}
