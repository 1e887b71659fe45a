// Unpack benchmark: the hub's safe archive extractor against `bsdtar -x` on the same ZIP package;
// wall time and peak memory of each, their time ratio and the extractor's memory growth.
//
//   bench_extract [size in MB, default 100] [files, default 5000] [rounds, default 3]
// `bench_extract 1024 5000 1` measures a 1 GB package. Each unpack runs in its own child process,
// so its peak resident memory can be read with wait4; the growth is that peak minus the peak of
// the same child doing nothing.

#include "ArchiveExtractor.h"
#include "ChildMeasure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <vector>

namespace {

// A package like a model application's: files in folders of 50, half of each file random bytes
// (binaries, compressed media), half text that deflates well.
bool writePackage(const QString &path, qint64 totalBytes, int files)
{
    archive *writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_set_options(writer, "zip:compression=deflate");
    if (archive_write_open_filename(writer, QFile::encodeName(path).constData()) != ARCHIVE_OK)
        return false;
    const qint64 fileBytes = totalBytes / files;
    QByteArray data(int(fileBytes), Qt::Uninitialized);
    QRandomGenerator generator(11);
    const QByteArray text("gain=0.0 delay=12 eq=peaking freq=1000 q=0.7\n");
    bool ok = true;
    for (int i = 0; i < files && ok; ++i) {
        const int half = data.size() / 2;
        generator.fillRange(reinterpret_cast<quint32 *>(data.data()), half / 4);
        for (int at = half; at < data.size(); ++at)
            data[at] = text.at((at + i) % text.size());
        const QByteArray name = QStringLiteral("pkg/d%1/file%2.bin").arg(i / 50, 3, 10, QLatin1Char('0')).arg(i).toUtf8();
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.constData());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, i == 0 ? 0755 : 0644);
        archive_entry_set_size(entry, data.size());
        archive_entry_set_mtime(entry, 1714564800, 0);
        ok = archive_write_header(writer, entry) == ARCHIVE_OK
             && archive_write_data(writer, data.constData(), size_t(data.size())) == data.size();
        archive_entry_free(entry);
    }
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

// Sum of the sizes of the regular files below folder, and their count.
QPair<qint64, int> unpackedSize(const QString &folder)
{
    QPair<qint64, int> sum{0, 0};
    QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : entries) {
        if (info.isDir()) {
            const auto below = unpackedSize(info.filePath());
            sum.first += below.first;
            sum.second += below.second;
        } else {
            sum.first += info.size();
            ++sum.second;
        }
    }
    return sum;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--extract") == 0)
        return ArchiveExtractor::extractInto(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])).ok ? 0 : 1;
    if (argc == 2 && qstrcmp(argv[1], "--idle") == 0)
        return 0;

    const int sizeMb = argc > 1 ? QByteArray(argv[1]).toInt() : 100;
    const int files = argc > 2 ? QByteArray(argv[2]).toInt() : 5000;
    const int rounds = argc > 3 ? QByteArray(argv[3]).toInt() : 3;
    const QString bsdtar = QStandardPaths::findExecutable(QStringLiteral("bsdtar"));
    if (sizeMb <= 0 || files <= 0 || rounds <= 0 || bsdtar.isEmpty()) {
        std::fprintf(stderr, "usage: bench_extract [MB] [files] [rounds]; needs bsdtar (libarchive-tools)\n");
        return 1;
    }

    QTemporaryDir work;
    const QString package = work.filePath(QStringLiteral("package.zip"));
    std::printf("writing a %d MB package of %d files...\n", sizeMb, files);
    std::fflush(stdout);
    if (!writePackage(package, qint64(sizeMb) << 20, files)) {
        std::fprintf(stderr, "cannot write the package\n");
        return 1;
    }
    const QPair<qint64, int> expected{(qint64(sizeMb) << 20) / files * files, files};
    const QString self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
    const Measure idle = runChild({self, QStringLiteral("--idle")});

    std::vector<double> hubSeconds, hubMb, tarSeconds, tarMb;
    for (int round = 0; round < rounds; ++round) {
        const QString hubTarget = work.filePath(QStringLiteral("hub"));
        const QString tarTarget = work.filePath(QStringLiteral("bsdtar"));
        QDir().mkpath(tarTarget);
        const Measure hub = runChild({self, QStringLiteral("--extract"), package, hubTarget});
        if (!hub.ok || unpackedSize(hubTarget) != expected) {
            std::fprintf(stderr, "extractor failed\n");
            return 1;
        }
        const Measure tar = runChild({bsdtar, QStringLiteral("-x"), QStringLiteral("-f"), package,
                                      QStringLiteral("-C"), tarTarget});
        if (!tar.ok || unpackedSize(tarTarget) != expected) {
            std::fprintf(stderr, "bsdtar failed\n");
            return 1;
        }
        QDir(hubTarget).removeRecursively();
        QDir(tarTarget).removeRecursively();
        hubSeconds.push_back(hub.seconds);
        hubMb.push_back(hub.peakMb);
        tarSeconds.push_back(tar.seconds);
        tarMb.push_back(tar.peakMb);
        std::printf("round %d: extractor %.2f s %.1f MB peak, bsdtar %.2f s %.1f MB peak\n", round + 1, hub.seconds,
                    hub.peakMb, tar.seconds, tar.peakMb);
        std::fflush(stdout);
    }
    std::printf("unpack %d MB / %d files (package %.1f MB, median of %d): extractor %.2f s / %.1f MB peak, "
                "bsdtar %.2f s / %.1f MB peak\n",
                sizeMb, files, QFileInfo(package).size() / 1048576.0, rounds, median(hubSeconds), median(hubMb),
                median(tarSeconds), median(tarMb));
    std::printf("ratio extractor/bsdtar: time %.2f; extractor memory growth %.1f MB (idle child %.1f MB)\n",
                median(hubSeconds) / median(tarSeconds), median(hubMb) - idle.peakMb, idle.peakMb);
    return 0;
}
