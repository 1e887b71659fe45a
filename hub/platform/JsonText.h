#pragma once
// Reads JSON text that comes from outside the program: files, servers, peers, other processes.
// Qt's own parser, except that a document in which one object names a key twice is refused: the
// toolkit's parser loses the memory of the earlier value when it is an object or an array, and
// no peer of ours writes such documents.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

class JsonText
{
public:
    // The document the text holds; a null document when the text is not JSON or repeats a key,
    // with the reason in error when given.
    static QJsonDocument parse(const QByteArray &text, QString *error = nullptr);
    // The object the text holds; an empty object when it holds anything else.
    static QJsonObject object(const QByteArray &text);

    // The first key that one object of the text names twice, compared as the parser compares
    // them (escapes decoded); false when there is none. Exact for JSON text; past the first fault
    // of text that is not JSON the answer does not matter, since the parser stops there.
    static bool repeatsAKey(const QByteArray &text, QByteArray *key = nullptr);
};
