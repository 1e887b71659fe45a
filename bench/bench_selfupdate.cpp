// Self-update benchmark: the updater program from its launch to the new hub started, for a large
// hub package served by vendor-sim over loopback, against curl + bsdtar -x of the same package.
// The updater's fixed waits (2000 ms before the download, before the install and before it ends
// after the start) are taken off its time. Peak resident memory of each side is reported too.
//
//   bench_selfupdate [package size in MB, default 50] [rounds, default 5]

#include "ChildMeasure.h"
#include "CheckUpgrade.h"
#include "common/VendorSimProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr double FixedWaitsSeconds = 6.0;

bool prepareHubFolder(const QString &folder, const QString &product)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QFile hub(folder + QLatin1Char('/') + product);
    if (!hub.open(QIODevice::WriteOnly))
        return false;
    hub.write("#!/bin/sh\nexit 0\n");
    return hub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int sizeMb = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    QTemporaryDir work;
    qputenv("HOME", QFile::encodeName(work.path() + QStringLiteral("/home")));
    qputenv("XDG_DOWNLOAD_DIR", QFile::encodeName(work.path() + QStringLiteral("/downloads")));
    qputenv("TMPDIR", QFile::encodeName(work.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString startedFile = work.path() + QStringLiteral("/started.txt");
    qputenv("ZORIX_HUB_STARTED_FILE", QFile::encodeName(startedFile));

    VendorSimProcess sim;
    if (!sim.start()) {
        fprintf(stderr, "vendor-sim: %s\n", qPrintable(sim.errorText()));
        return 1;
    }
    sim.exportEnvironment();
    // A product name of this run only, so that hubs running elsewhere on the machine never make
    // the updater ask for them to be closed.
    const QString product = QStringLiteral("ZORIX-B%1").arg(QCoreApplication::applicationPid());
    const QString url = sim.hubPackageUrl(QStringLiteral("big"), QStringLiteral("ZORIX_V9.9.9.zip"))
                        + QStringLiteral("?size=") + QString::number(qint64(sizeMb) * 1024 * 1024)
                        + QStringLiteral("&name=") + product;
    const QString hubFolder = work.path() + QStringLiteral("/hub");
    const QString handOver = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("macName"), product}, {QStringLiteral("pcUrl"), url}})
            .toJson(QJsonDocument::Compact));

    std::vector<double> updaterSeconds, updaterMb, referenceSeconds, referenceMb;
    for (int round = 0; round < rounds; ++round) {
        if (!prepareHubFolder(hubFolder, product))
            return 1;
        QFile::remove(startedFile);
        const Measure updater = runChild({QStringLiteral(ZORIX_BIN_DIR "/UpgradeSoftware"), handOver,
                                          hubFolder + QLatin1Char('/') + product, CheckUpgrade::downloadLogUrl(),
                                          CheckUpgrade::downloadLogBody(QStringLiteral("bench")), QStringLiteral("2")});
        if (!updater.ok || !QFile::exists(hubFolder + QStringLiteral("/data.bin"))) {
            fprintf(stderr, "updater round %d failed\n", round);
            return 1;
        }
        updaterSeconds.push_back(updater.seconds - FixedWaitsSeconds);
        updaterMb.push_back(updater.peakMb);

        const QString reference = work.path() + QStringLiteral("/reference");
        QDir(reference).removeRecursively();
        QDir().mkpath(reference);
        const Measure tools = runChild(
            {QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("curl -sf --cacert \"$1\" -o \"$2/package.zip\" \"$3\" && bsdtar -xf \"$2/package.zip\" -C \"$2\""),
             QStringLiteral("sh"), sim.caFile(), reference, url});
        if (!tools.ok) {
            fprintf(stderr, "curl + bsdtar round %d failed\n", round);
            return 1;
        }
        referenceSeconds.push_back(tools.seconds);
        referenceMb.push_back(tools.peakMb);
    }

    const double ratio = median(updaterSeconds) / median(referenceSeconds);
    printf("package %d MB, %d rounds (medians)\n", sizeMb, rounds);
    printf("updater (fixed waits of %.1f s excluded): %.3f s, peak %.1f MB\n", FixedWaitsSeconds,
           median(updaterSeconds), median(updaterMb));
    printf("curl + bsdtar -x:                         %.3f s, peak %.1f MB\n", median(referenceSeconds),
           median(referenceMb));
    printf("ratio %.2f (target <= 1.15) %s\n", ratio, ratio <= 1.15 ? "OK" : "OVER");
    return 0;
}
