/*
 * Scans raw JSON text once for an object that names a key twice, and hands the text to Qt's parser
 * only when the scan finds none. The scan keeps a stack of open containers, each object with the
 * keys it has named so far, so the same key in a nested or neighbouring object is no repeat.
 */
#include "JsonText.h"

#include <QJsonArray>
#include <QJsonParseError>
#include <QSet>

#include <vector>

namespace {

// A quoted JSON string, quotes included, as UTF-8 with its escapes decoded.
QByteArray decodedString(const QByteArray &quoted)
{
    // An array with one string in it names no key, so the parser reads it whole.
    return QJsonDocument::fromJson('[' + quoted + ']').array().at(0).toString().toUtf8();
}

// An object or an array that is open at the point the scan has reached.
struct OpenContainer
{
    bool isObject = false;
    // True after '{' and after a comma directly inside the object, false once the key is read:
    // this tells a key from a string value.
    bool expectsKey = false;
    QSet<QByteArray> keys;
};

} // namespace

bool JsonText::repeatsAKey(const QByteArray &text, QByteArray *key)
{
    std::vector<OpenContainer> open;
    const int size = text.size();
    int at = 0;
    while (at < size) {
        const char c = text.at(at++);
        if (c == '{' || c == '[') {
            open.push_back(OpenContainer{c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (!open.empty())
                open.pop_back();
        } else if (c == ',') {
            if (!open.empty() && open.back().isObject)
                open.back().expectsKey = true;
        } else if (c == '"') {
            const int start = at - 1;
            bool escaped = false;
            while (at < size && text.at(at) != '"') {
                if (text.at(at) == '\\') {
                    escaped = true;
                    // Steps over the escaped character as well, so that \" does not end the
                    // string.
                    ++at;
                }
                ++at;
            }
            if (at >= size)
                return false;
            ++at;
            if (open.empty() || !open.back().isObject || !open.back().expectsKey)
                continue;
            open.back().expectsKey = false;
            const QByteArray quoted = text.mid(start, at - start);
            const QByteArray name = escaped ? decodedString(quoted) : quoted.mid(1, quoted.size() - 2);
            if (open.back().keys.contains(name)) {
                if (key)
                    *key = name;
                return true;
            }
            open.back().keys.insert(name);
        }
    }
    return false;
}

QJsonDocument JsonText::parse(const QByteArray &text, QString *error)
{
    QByteArray repeated;
    if (repeatsAKey(text, &repeated)) {
        if (error)
            *error = QStringLiteral("an object names the key \"%1\" twice").arg(QString::fromUtf8(repeated));
        return QJsonDocument();
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (error)
        *error = document.isNull() ? parseError.errorString() : QString();
    return document;
}

QJsonObject JsonText::object(const QByteArray &text)
{
    // A refused text gives a null document, whose object is empty.
    return parse(text).object();
}
