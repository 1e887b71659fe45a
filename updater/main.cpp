// UpgradeSoftware: installs a new hub package handed over by the hub and starts the new hub.

#include "UpdaterStart.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    return runUpdater(app.arguments());
}
