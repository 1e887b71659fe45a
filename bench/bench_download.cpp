// Download benchmark: a large file from vendor-sim over loopback, fetched by the hub's streaming
// downloader and by curl; wall time and peak memory of each, and their ratios.
//
//   bench_download [size in MB, default 200] [rounds, default 3]
// Each fetch runs in its own child process so its peak resident memory can be read with wait4.
// The hub's time is given twice: the whole child process, and the download alone (from the request
// to the finished file) after a small warm-up download. The second is what a running hub spends: it
// has loaded the TLS library for its catalogue request at start-up, so a package download does not
// pay that.

#include "DownLoadFileHttps.h"
#include "common/VendorSimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "ChildMeasure.h"

#include <cstdio>
#include <vector>

namespace {

const char *const DownloadSecondsFile = "/download-seconds";

// One download with the hub's downloader, waited for in an event loop.
bool download(const QString &url, const QString &folder)
{
    DownLoadFileHttps downloader(url, folder, nullptr);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&downloader, &DownLoadFileHttps::sigDownloadFinished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&downloader, &DownLoadFileHttps::sigDownFailed, &loop, &QEventLoop::quit);
    if (!downloader.downloadFile())
        return false;
    loop.exec();
    return finished;
}

// Child mode: a small warm-up download (a running hub has already fetched its catalogue, so its TLS
// set-up is done), then the timed one; exit code 0 when both finished. The time of the timed download
// goes into the target folder's "download-seconds" file.
int fetch(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[3]);
    QTemporaryDir warmUpFolder;
    if (!download(QString::fromLocal8Bit(argv[4]), warmUpFolder.path()))
        return 1;
    QElapsedTimer clock;
    clock.start();
    if (!download(QString::fromLocal8Bit(argv[2]), folder))
        return 1;
    QFile seconds(folder + QLatin1String(DownloadSecondsFile));
    if (!seconds.open(QIODevice::WriteOnly))
        return 1;
    seconds.write(QByteArray::number(clock.nsecsElapsed() / 1e9));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && qstrcmp(argv[1], "--fetch") == 0)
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
    {
        QFile warmUp(sim.filesDir() + QStringLiteral("/warm-up.bin"));
        if (!warmUp.open(QIODevice::WriteOnly) || warmUp.write(block.left(1024)) != 1024)
            return 1;
    }
    const QString url = sim.baseUrl() + QStringLiteral("files/big.bin");
    const QString warmUpUrl = sim.baseUrl() + QStringLiteral("files/warm-up.bin");
    const qint64 expectedSize = qint64(sizeMb) * block.size();
    qputenv("ZORIX_CA_FILE", sim.caFile().toUtf8());

    std::vector<double> hubSeconds, hubDownloadSeconds, hubMb, curlSeconds, curlMb;
    for (int round = 0; round < rounds; ++round) {
        QTemporaryDir target;
        const Measure hub = runChild({QCoreApplication::applicationFilePath(), QStringLiteral("--fetch"), url,
                                      target.path(), warmUpUrl});
        if (!hub.ok || QFileInfo(target.path() + QStringLiteral("/big.bin")).size() != expectedSize) {
            std::fprintf(stderr, "hub download failed\n");
            return 1;
        }
        QFile::remove(target.path() + QStringLiteral("/big.bin"));
        QFile secondsFile(target.path() + QLatin1String(DownloadSecondsFile));
        const double downloadSeconds = secondsFile.open(QIODevice::ReadOnly) ? secondsFile.readAll().toDouble() : 0;
        const Measure curl = runChild({QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--cacert"),
                                       sim.caFile(), QStringLiteral("-o"), target.path() + QStringLiteral("/curl.bin"), url});
        if (!curl.ok || QFileInfo(target.path() + QStringLiteral("/curl.bin")).size() != expectedSize) {
            std::fprintf(stderr, "curl download failed\n");
            return 1;
        }
        hubSeconds.push_back(hub.seconds);
        hubDownloadSeconds.push_back(downloadSeconds);
        hubMb.push_back(hub.peakMb);
        curlSeconds.push_back(curl.seconds);
        curlMb.push_back(curl.peakMb);
        std::printf("round %d: hub %.2f s (download %.2f s) %.1f MB peak, curl %.2f s %.1f MB peak\n", round + 1,
                    hub.seconds, downloadSeconds, hub.peakMb, curl.seconds, curl.peakMb);
    }
    const double timeRatio = median(hubSeconds) / median(curlSeconds);
    const double memoryRatio = median(hubMb) / median(curlMb);
    std::printf("download %d MB over loopback (median of %d): hub %.2f s / %.1f MB, curl %.2f s / %.1f MB\n", sizeMb,
                rounds, median(hubSeconds), median(hubMb), median(curlSeconds), median(curlMb));
    std::printf("ratio hub/curl: time %.2f, peak memory %.2f\n", timeRatio, memoryRatio);
    std::printf("ratio hub download alone/curl: time %.2f (target 1.1)\n", median(hubDownloadSeconds) / median(curlSeconds));
    return 0;
}
