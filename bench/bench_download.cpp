// Download benchmark: a large file from vendor-sim over loopback, fetched by the hub's streaming
// downloader and by curl; wall time and peak memory of each, and their ratios.
//
//   bench_download [size in MB, default 200] [rounds, default 3]
// Each fetch runs in its own child process so its peak resident memory can be read with wait4.

#include "DownLoadFileHttps.h"
#include "common/VendorSimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "ChildMeasure.h"

#include <cstdio>
#include <vector>

namespace {

// Child mode: one download with the hub's downloader; exit code 0 when it finished.
int fetch(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    DownLoadFileHttps downloader(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), nullptr);
    int result = 1;
    QObject::connect(&downloader, &DownLoadFileHttps::sigDownloadFinished, &app, [&] {
        result = 0;
        app.quit();
    });
    QObject::connect(&downloader, &DownLoadFileHttps::sigDownFailed, &app, &QCoreApplication::quit);
    if (!downloader.downloadFile())
        return 1;
    app.exec();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--fetch") == 0)
        return fetch(argc, argv);

    QCoreApplication app(argc, argv);
    const int sizeMb = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;

    VendorSimProcess sim;
    if (!sim.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(sim.errorText()));
        return 1;
    }
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    {
        QFile file(sim.filesDir() + QStringLiteral("/big.bin"));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < sizeMb; ++i)
            file.write(block);
    }
    const QString url = sim.baseUrl() + QStringLiteral("files/big.bin");
    const qint64 expectedSize = qint64(sizeMb) * block.size();
    qputenv("ZORIX_CA_FILE", sim.caFile().toUtf8());

    std::vector<double> hubSeconds, hubMb, curlSeconds, curlMb;
    for (int round = 0; round < rounds; ++round) {
        QTemporaryDir target;
        const Measure hub = runChild({QCoreApplication::applicationFilePath(), QStringLiteral("--fetch"), url, target.path()});
        if (!hub.ok || QFileInfo(target.path() + QStringLiteral("/big.bin")).size() != expectedSize) {
            std::fprintf(stderr, "hub download failed\n");
            return 1;
        }
        QFile::remove(target.path() + QStringLiteral("/big.bin"));
        const Measure curl = runChild({QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--cacert"),
                                       sim.caFile(), QStringLiteral("-o"), target.path() + QStringLiteral("/curl.bin"), url});
        if (!curl.ok || QFileInfo(target.path() + QStringLiteral("/curl.bin")).size() != expectedSize) {
            std::fprintf(stderr, "curl download failed\n");
            return 1;
        }
        hubSeconds.push_back(hub.seconds);
        hubMb.push_back(hub.peakMb);
        curlSeconds.push_back(curl.seconds);
        curlMb.push_back(curl.peakMb);
        std::printf("round %d: hub %.2f s %.1f MB peak, curl %.2f s %.1f MB peak\n", round + 1, hub.seconds,
                    hub.peakMb, curl.seconds, curl.peakMb);
    }
    const double timeRatio = median(hubSeconds) / median(curlSeconds);
    const double memoryRatio = median(hubMb) / median(curlMb);
    std::printf("download %d MB over loopback (median of %d): hub %.2f s / %.1f MB, curl %.2f s / %.1f MB\n", sizeMb,
                rounds, median(hubSeconds), median(hubMb), median(curlSeconds), median(curlMb));
    std::printf("ratio hub/curl: time %.2f, peak memory %.2f\n", timeRatio, memoryRatio);
    return 0;
}
