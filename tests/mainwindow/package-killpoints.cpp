// Installs a model package into a cache folder exactly as the hub does, and kills itself with
// SIGKILL at a chosen install step, as a crash or power cut would stop the hub. For the kill tests.
// usage: package-killpoints PACKAGE CACHE_FOLDER EXECUTABLE_NAME STEP PASS

#include "common/KillPoint.h"
#include "ModelPackageInstall.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 6)
        return 2;
    KillPoint::arm(arguments.at(4).toUtf8(), arguments.at(5).toInt());
    ModelPackageJob job;
    job.packagePath = arguments.at(1);
    job.cacheDir = arguments.at(2);
    job.executableName = arguments.at(3);
    return installModelPackage(job, nullptr).kind == ModelPackageOutcome::Installed ? 0 : 1;
}
