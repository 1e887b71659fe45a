#pragma once
// Storage form of long texts in the settings: zlib-compressed UTF-8 (qCompress layout) as lowercase hex.

#include <QString>

class PackedText
{
public:
    static QString pack(const QString &text);
    // Bad hex, data that does not decompress or an empty value all read as the empty text.
    static QString unpack(const QString &packed);
};
