/*
 * Builds the one JSON document a command answers with. The constructor puts in the fields its
 * command has and makes the object the current answer; commands then fill fields through set(),
 * and print() adds the exit code last. printError() reaches the current answer through a file-wide
 * pointer, so code without a reference to it can still report into it.
 */
#include "CliAnswer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

namespace {

CliAnswer *currentAnswer = nullptr;

} // namespace

CliAnswer::CliAnswer(const QString &command)
{
    doc.insert(QStringLiteral("schemaVersion"), SchemaVersion);
    doc.insert(QStringLiteral("command"), command.isEmpty() ? QJsonValue() : QJsonValue(command));
    doc.insert(QStringLiteral("exitCode"), 0);
    doc.insert(QStringLiteral("error"), QJsonValue());
    if (command == QLatin1String("list") || command == QLatin1String("identify"))
        doc.insert(QStringLiteral("devices"), QJsonArray());
    if (command == QLatin1String("flash") || command == QLatin1String("update")) {
        doc.insert(QStringLiteral("devices"), QJsonArray());
        doc.insert(QStringLiteral("interrupted"), false);
    }
    if (command == QLatin1String("flash"))
        doc.insert(QStringLiteral("file"), QJsonValue());
    if (command == QLatin1String("apps")) {
        doc.insert(QStringLiteral("cacheFolder"), QJsonValue());
        doc.insert(QStringLiteral("apps"), QJsonArray());
    }
    if (command == QLatin1String("catalogue"))
        doc.insert(QStringLiteral("models"), QJsonArray());
    if (command == QLatin1String("history"))
        doc.insert(QStringLiteral("writes"), QJsonArray());
    currentAnswer = this;
}

CliAnswer::~CliAnswer()
{
    // A newer answer may have taken the place, and it must stay current.
    if (currentAnswer == this)
        currentAnswer = nullptr;
}

QJsonObject CliAnswer::finished(int exitCode)
{
    doc.insert(QStringLiteral("exitCode"), exitCode);
    return doc;
}

void CliAnswer::print(int exitCode)
{
    QTextStream(stdout) << QJsonDocument(finished(exitCode)).toJson(QJsonDocument::Indented);
}

void CliAnswer::noteError(const QString &line)
{
    lastError = line;
    // Null means no error was said yet: the first line stays in the document, while lastError
    // follows each later one.
    if (doc.value(QStringLiteral("error")).isNull())
        doc.insert(QStringLiteral("error"), line);
}

void CliAnswer::printError(const QString &line)
{
    // Without a current answer, as in the child commands, the line goes to stderr alone.
    if (currentAnswer)
        currentAnswer->noteError(line);
    QTextStream(stderr) << "zorix-cli: " << line << Qt::endl;
}

QString CliAnswer::lastErrorSaid()
{
    return currentAnswer ? currentAnswer->lastError : QString();
}
