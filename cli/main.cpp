// zorix-cli: lists, identifies and updates the attached DSPs from a terminal, on the hub's own device
// link, firmware writer, server requests, settings, catalogue and cache folder.

#include "CliCommands.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zorix-cli"));
    return CliCommands::run(QCoreApplication::arguments());
}
