#pragma once
// Looking up entries of the JSON lists the command line answers with.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The entry of list whose "path" is path; empty when there is none.
inline QJsonObject entryWithPath(const QJsonArray &list, const QString &path)
{
    for (const QJsonValue &v : list)
        if (v.toObject().value(QStringLiteral("path")).toString() == path)
            return v.toObject();
    return {};
}
