#pragma once
// The JSON answer of a zorix-cli command: every field of the manual's schema, null or empty until
// filled. While it is the running command's answer, every error said on stderr becomes its "error".

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class CliAnswer
{
public:
    static constexpr int SchemaVersion = 1;

    // The answer of command (empty when the command is unknown); it is the current answer until it
    // is destroyed.
    explicit CliAnswer(const QString &command);
    ~CliAnswer();
    CliAnswer(const CliAnswer &) = delete;
    CliAnswer &operator=(const CliAnswer &) = delete;

    void set(const QString &field, const QJsonValue &value) { doc.insert(field, value); }
    // The document with its exit code.
    QJsonObject finished(int exitCode);
    // Prints the document with its exit code on stdout, as --json asks.
    void print(int exitCode);

    // Says an error on stderr; the first one said is the current answer's "error".
    static void printError(const QString &line);
    // The last error said during the current answer; empty without one.
    static QString lastErrorSaid();

private:
    void noteError(const QString &line);

    QJsonObject doc;
    QString lastError;
};
