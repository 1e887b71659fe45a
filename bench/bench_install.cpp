// Package install benchmark: a ZIP of many files served by vendor-sim, installed the way the hub does
// it (streaming download, MD5 of the file, safe unpack) and by curl + md5sum + bsdtar -x; wall time
// of each, their ratio, and the hub's peak memory growth over its resident size before the install.
// Then the unpack step alone: the hub's unpack and move into place of the same package, already on
// disk, against bsdtar -x of it.
//
//   bench_install [package size in MB, default 100] [files, default 5000] [rounds, default 3]
// Each install and unpack runs in its own child process so its peak resident memory can be read
// with wait4. The runs of both sides alternate, each side going first in every other round, and
// every run starts with the file system flushed, so that neither pays for the other's writing.

#include "ArchiveExtractor.h"
#include "DownLoadFileHttps.h"
#include "ModelAppRules.h"
#include "ChildMeasure.h"
#include "common/VendorSimProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

// Resident size of this process in kilobytes.
qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// Child mode: download, check and unpack as the hub does; writes its resident size before the
// install to startFile; exit code 0 when the package was installed.
int install(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString url = QString::fromLocal8Bit(argv[2]);
    const QString folder = QString::fromLocal8Bit(argv[3]);
    const QString expectedMd5 = QString::fromLocal8Bit(argv[4]);
    {
        QFile start(QString::fromLocal8Bit(argv[5]));
        if (start.open(QIODevice::WriteOnly))
            start.write(QByteArray::number(residentKb()));
    }
    QElapsedTimer phase;
    phase.start();
    DownLoadFileHttps downloader(url, folder, nullptr);
    int result = 1;
    QObject::connect(&downloader, &DownLoadFileHttps::sigDownloadFinished, &app, [&] {
        const qint64 downloadMs = phase.restart();
        const QString zip = downloader.targetPath();
        const bool sumOk = ModelApp::fileMd5(zip) == expectedMd5;
        const qint64 md5Ms = phase.restart();
        if (sumOk && ArchiveExtractor::extractInto(zip, folder).ok)
            result = 0;
        std::fprintf(stderr, "  hub phases: download %lld ms, MD5 %lld ms, unpack %lld ms\n", downloadMs, md5Ms,
                     phase.elapsed());
        app.quit();
    });
    QObject::connect(&downloader, &DownLoadFileHttps::sigDownFailed, &app, &QCoreApplication::quit);
    if (!downloader.downloadFile())
        return 1;
    app.exec();
    return result;
}

// Child mode: unpacks the archive into folder as the install does (staging folder, then moved into
// place) and writes the milliseconds the step took to timeFile; exit code 0 when it succeeded.
int unpackStep(char **argv)
{
    const QString zip = QString::fromLocal8Bit(argv[2]);
    const QString folder = QString::fromLocal8Bit(argv[3]);
    QElapsedTimer clock;
    clock.start();
    QString staging;
    const bool ok = ArchiveExtractor::unpackToStaging(zip, folder, &staging).ok;
    const qint64 stagedNs = clock.nsecsElapsed();
    const bool moved = ok && ArchiveExtractor::moveIntoPlace(staging).isEmpty();
    const qint64 totalNs = clock.nsecsElapsed();
    QFile time(QString::fromLocal8Bit(argv[4]));
    if (time.open(QIODevice::WriteOnly))
        time.write(QByteArray::number(totalNs / 1e9, 'f', 4) + ' ' + QByteArray::number(stagedNs / 1e9, 'f', 4));
    return ok && moved ? 0 : 1;
}

// Flushes the file system that holds folder, so that the next run starts without dirty data.
void flushFileSystem(const QString &folder)
{
    QProcess::execute(QStringLiteral("sync"), {QStringLiteral("-f"), folder});
}

// A ZIP of count files of random content, sizeMb in all, made with bsdtar.
bool makePackage(const QString &zipPath, int sizeMb, int count)
{
    QTemporaryDir source;
    const qint64 each = qint64(sizeMb) * 1024 * 1024 / count;
    QByteArray data(int(each), Qt::Uninitialized);
    QRandomGenerator generator(11);
    for (int i = 0; i < count; ++i) {
        generator.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        const QString dir = source.path() + QStringLiteral("/d%1").arg(i / 100);
        QDir().mkpath(dir);
        QFile file(dir + QStringLiteral("/f%1.bin").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return false;
    }
    return QProcess::execute(QStringLiteral("bsdtar"), {QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"),
                                                        zipPath, QStringLiteral("-C"), source.path(), QStringLiteral(".")})
        == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && qstrcmp(argv[1], "--install") == 0)
        return install(argc, argv);
    if (argc == 5 && qstrcmp(argv[1], "--unpack") == 0)
        return unpackStep(argv);

    QCoreApplication app(argc, argv);
    const int sizeMb = argc > 1 ? QByteArray(argv[1]).toInt() : 100;
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 5000;
    const int rounds = argc > 3 ? QByteArray(argv[3]).toInt() : 3;

    VendorSimProcess sim;
    if (!sim.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(sim.errorText()));
        return 1;
    }
    const QString zipPath = sim.filesDir() + QStringLiteral("/package.zip");
    if (!makePackage(zipPath, sizeMb, count)) {
        std::fprintf(stderr, "could not make the package\n");
        return 1;
    }
    const QString md5 = ModelApp::fileMd5(zipPath);
    const QString url = sim.baseUrl() + QStringLiteral("files/package.zip");
    qputenv("ZORIX_CA_FILE", sim.caFile().toUtf8());

    std::vector<double> hubSeconds, hubGrowth, refSeconds;
    for (int round = 0; round < rounds; ++round) {
        QTemporaryDir hubDir, refDir;
        const QString startFile = hubDir.path() + QStringLiteral(".start");
        const Measure hub = runChild({QCoreApplication::applicationFilePath(), QStringLiteral("--install"), url,
                                      hubDir.path(), md5, startFile});
        QFile start(startFile);
        const double startMb = start.open(QIODevice::ReadOnly) ? start.readAll().toLongLong() / 1024.0 : 0;
        start.remove();
        if (!hub.ok || !QFile::exists(hubDir.path() + QStringLiteral("/d0/f0.bin"))) {
            std::fprintf(stderr, "hub install failed\n");
            return 1;
        }
        const QString script = QStringLiteral("set -e; curl -sS --cacert \"$1\" -o \"$2/package.zip\" \"$3\"; "
                                              "md5sum \"$2/package.zip\" >/dev/null; bsdtar -x -f \"$2/package.zip\" -C \"$2\"");
        const Measure ref = runChild({QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), sim.caFile(),
                                      refDir.path(), url});
        if (!ref.ok || !QFile::exists(refDir.path() + QStringLiteral("/d0/f0.bin"))) {
            std::fprintf(stderr, "reference install failed\n");
            return 1;
        }
        hubSeconds.push_back(hub.seconds);
        hubGrowth.push_back(hub.peakMb - startMb);
        refSeconds.push_back(ref.seconds);
        std::printf("round %d: hub %.2f s (peak growth %.1f MB), curl+md5sum+bsdtar %.2f s\n", round + 1, hub.seconds,
                    hub.peakMb - startMb, ref.seconds);
    }
    const double ratio = median(hubSeconds) / median(refSeconds);
    std::printf("install of %d MB in %d files (median of %d): hub %.2f s, reference %.2f s, ratio %.2f (target <= 1.10)\n",
                sizeMb, count, rounds, median(hubSeconds), median(refSeconds), ratio);
    std::printf("hub peak memory growth %.1f MB (target <= 64 MB)\n", median(hubGrowth));
    std::fflush(stdout);

    // The unpack step alone, on the package as the server holds it (read from the page cache by both).
    std::vector<double> stepSeconds, stagedSeconds, processSeconds, tarSeconds, hubCpu, tarCpu;
    for (int round = 0; round < rounds; ++round) {
        QTemporaryDir hubDir, tarDir;
        const QString timeFile = hubDir.path() + QStringLiteral(".time");
        Measure hub, tar;
        for (int side = 0; side < 2; ++side) {
            flushFileSystem(hubDir.path());
            if ((side + round) % 2 == 0)
                hub = runChild({QCoreApplication::applicationFilePath(), QStringLiteral("--unpack"), zipPath,
                                hubDir.path(), timeFile});
            else
                tar = runChild({QStringLiteral("bsdtar"), QStringLiteral("-x"), QStringLiteral("-f"), zipPath,
                                QStringLiteral("-C"), tarDir.path()});
        }
        QFile time(timeFile);
        const QList<QByteArray> times = time.open(QIODevice::ReadOnly) ? time.readAll().split(' ') : QList<QByteArray>();
        time.remove();
        if (!hub.ok || times.size() != 2 || !QFile::exists(hubDir.path() + QStringLiteral("/d0/f0.bin"))) {
            std::fprintf(stderr, "hub unpack failed\n");
            return 1;
        }
        if (!tar.ok || !QFile::exists(tarDir.path() + QStringLiteral("/d0/f0.bin"))) {
            std::fprintf(stderr, "bsdtar failed\n");
            return 1;
        }
        stepSeconds.push_back(times.at(0).toDouble());
        stagedSeconds.push_back(times.at(1).toDouble());
        processSeconds.push_back(hub.seconds);
        tarSeconds.push_back(tar.seconds);
        hubCpu.push_back(hub.cpuSeconds);
        tarCpu.push_back(tar.cpuSeconds);
        std::printf("round %d: hub unpack step %.3f s (unpacked %.3f s; process %.3f s, CPU %.3f s), "
                    "bsdtar -x %.3f s (CPU %.3f s)\n",
                    round + 1, stepSeconds.back(), stagedSeconds.back(), hub.seconds, hub.cpuSeconds, tar.seconds,
                    tar.cpuSeconds);
        std::fflush(stdout);
    }
    std::printf("unpack step (median of %d): hub %.3f s (whole process %.3f s, CPU %.3f s), bsdtar -x %.3f s "
                "(CPU %.3f s), ratio %.2f (target <= 1.05; whole process %.2f, CPU %.2f)\n",
                rounds, median(stepSeconds), median(processSeconds), median(hubCpu), median(tarSeconds), median(tarCpu),
                median(stepSeconds) / median(tarSeconds), median(processSeconds) / median(tarSeconds),
                median(hubCpu) / median(tarCpu));
    return 0;
}
