// Stands in for the updater in the hand-over tests: writes the arguments it was started with, as a
// JSON array, to the file named by ZORIX_RECORD_FILE (complete or not at all) and ends.

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QJsonArray arguments;
    for (const QString &argument : app.arguments().mid(1))
        arguments.append(argument);
    QSaveFile record(QString::fromLocal8Bit(qgetenv("ZORIX_RECORD_FILE")));
    if (!record.open(QIODevice::WriteOnly))
        return 1;
    record.write(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
    return record.commit() ? 0 : 1;
}
