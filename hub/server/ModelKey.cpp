/*
 * Filters the name character by character, so different names can share a key: "A/B" and "AB" both
 * give "AB".
 */
#include "ModelKey.h"

QString ModelKey(const QString &macName)
{
    static const QString forbidden = QStringLiteral("\\/:*?\"<>|");
    QString key;
    key.reserve(macName.size());
    for (const QChar c : macName) {
        if (!forbidden.contains(c))
            key.append(c);
    }
    return key;
}
