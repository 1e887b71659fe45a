// The safe archive extractor on archives made at test time: good and Zip64 packages unpack with
// the right modes; hostile ones are refused whole, with nothing written inside or outside the target.

#include "ArchiveExtractor.h"
#include "common/FileBytes.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Every path below root with its kind, size and mode: a picture of what is on disk.
QStringList snapshot(const QString &root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        lines << QStringLiteral("%1 %2 %3").arg(QDir(root).relativeFilePath(path)).arg(info.st_mode, 0, 8).arg(info.st_size);
    }
    lines.sort();
    return lines;
}

mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode;
}

} // namespace

class ArchiveExtractorTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_fixtures = m_root.filePath(QStringLiteral("fixtures"));
        m_outside = m_root.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(m_outside));
        QFile victim(m_outside + QStringLiteral("/victim"));
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("victim");
        victim.close();
        QProcess maker;
        maker.start(QStringLiteral("python3"), {QStringLiteral(ZORIX_SOURCE_DIR "/tests/platform/make_archives.py"),
                                                m_fixtures, m_outside});
        QVERIFY(maker.waitForFinished(60000));
        QVERIFY2(maker.exitCode() == 0, maker.readAllStandardError().constData());
    }

    void init()
    {
        // The target sits two levels below the test root, so that "../../x" lands in the root.
        m_target = m_root.filePath(QStringLiteral("a/b/target"));
        QDir(m_root.filePath(QStringLiteral("a"))).removeRecursively();
        QVERIFY(QDir().mkpath(m_target + QStringLiteral("/bin")));
        QFile keep(m_target + QStringLiteral("/keep.txt"));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.write("kept");
        keep.close();
        QFile old(m_target + QStringLiteral("/bin/old-version"));
        QVERIFY(old.open(QIODevice::WriteOnly));
    }

    void goodPackagesUnpackWithSafeModes_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<bool>("hasSymlink");
        QTest::newRow("zip") << "good.zip" << true;
        QTest::newRow("zip64") << "zip64.zip" << false;
    }
    void goodPackagesUnpackWithSafeModes()
    {
        QFETCH(QString, archive);
        QFETCH(bool, hasSymlink);
        const auto result = ArchiveExtractor::extractInto(m_fixtures + QLatin1Char('/') + archive, m_target);
        QVERIFY2(result.ok, qPrintable(result.error));
        QVERIFY(result.error.isEmpty());

        QStringList expectedEntries{"bin/AB", "data/readme.txt", "data/private.key", "data/shared.txt",
                                    "lib/libx.so.1"};
        if (hasSymlink)
            expectedEntries << "lib/libx.so";
        expectedEntries << "win/setup.dll" << "win/readonly.txt" << QStringLiteral("名前/説明.txt");
        QCOMPARE(result.entries, expectedEntries);

        const QString t = m_target + QLatin1Char('/');
        QCOMPARE(fileBytes(t + "bin/AB"), QByteArray("#!/bin/sh\necho model application\n"));
        QCOMPARE(fileBytes(t + "data/readme.txt"), QByteArray("read me\n").repeated(100));
        QCOMPARE(fileBytes(t + QStringLiteral("名前/説明.txt")), QStringLiteral("中文 text").toUtf8());
        const QList<QPair<QString, mode_t>> modes{
            {"bin", S_IFDIR | 0755},              // 0775: group write dropped
            {"bin/AB", S_IFREG | 0755},           // setuid dropped
            {"data/readme.txt", S_IFREG | 0644},  // 0664
            {"data/private.key", S_IFREG | 0600}, // kept as it is
            {"data/shared.txt", S_IFREG | 0644},  // 0666
            {"data/sticky", S_IFDIR | 0755},      // 1777: sticky and write for others dropped
            {"lib/libx.so.1", S_IFREG | 0755},
            {"win/setup.dll", S_IFREG | 0644},    // made on Windows: no modes
            {"win/readonly.txt", S_IFREG | 0644}, // read-only attribute, still the owner's to replace
            {"win/folder", S_IFDIR | 0755},
        };
        for (const auto &[path, mode] : modes)
            QVERIFY2(modeOf(t + path) == mode,
                     qPrintable(QStringLiteral("%1: %2").arg(path).arg(modeOf(t + path), 0, 8)));
        if (hasSymlink) {
            QVERIFY(S_ISLNK(modeOf(t + "lib/libx.so")));
            QCOMPARE(QFile::symLinkTarget(t + "lib/libx.so"), t + "lib/libx.so.1");
        }
        // Only the archive's files are replaced: a folder it shares with the target is merged.
        QVERIFY(QFile::exists(t + "bin/old-version"));
        QCOMPARE(fileBytes(t + "keep.txt"), QByteArray("kept"));
        // No staging or set-aside folders are left behind.
        QCOMPARE(QDir(m_target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"bin", "data", "keep.txt", "lib", "win", QStringLiteral("名前")}));
    }

    void unpackIntoAFolderInUse_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray other("other");
        QTest::newRow("sibling in a shared folder kept") << "good.zip" << "lib/libother.so" << other;
        QTest::newRow("file the archive holds replaced") << "good.zip" << "data/readme.txt"
                                                         << QByteArray("read me\n").repeated(100);
        QTest::newRow("unrelated top-level file kept") << "good.zip" << "notes.txt" << other;
        QTest::newRow("refused archive changes nothing") << "traversal.zip" << "data/readme.txt" << other;
        QTest::newRow("archive using the install's own names") << "own-names.zip" << "A" << other;
    }
    void unpackIntoAFolderInUse()
    {
        QFETCH(QString, archive);
        QFETCH(QString, existing);
        QFETCH(QByteArray, expected);
        const QString path = m_target + QLatin1Char('/') + existing;
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("other");
        file.close();
        const QStringList before = snapshot(m_target);

        const auto result = ArchiveExtractor::extractInto(m_fixtures + QLatin1Char('/') + archive, m_target);
        QCOMPARE(fileBytes(path), expected);
        QCOMPARE(result.ok, archive == QLatin1String("good.zip"));
        if (!result.ok)
            QCOMPARE(snapshot(m_target), before);
        else
            QVERIFY(QFile::exists(m_target + QStringLiteral("/lib/libx.so.1")));
        // Neither staging nor set-aside folders nor the journal stay.
        QCOMPARE(QDir(m_target).entryList({QStringLiteral(".*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

    void twoPackagesSharingAFolderBothStay()
    {
        // Model A's package, then model B's: both keep their libraries in the shared lib/.
        QVERIFY(ArchiveExtractor::extractInto(m_fixtures + QStringLiteral("/model-a.zip"), m_target).ok);
        QVERIFY(ArchiveExtractor::extractInto(m_fixtures + QStringLiteral("/model-b.zip"), m_target).ok);
        for (const char *file : {"A", "lib/liba.so", "B", "lib/libb.so", "image/a.png", "image/b.png"})
            QVERIFY2(QFile::exists(m_target + QLatin1Char('/') + QLatin1String(file)), file);
    }

    void hardLinkInsideTheArchiveAccepted()
    {
        const auto result = ArchiveExtractor::extractInto(m_fixtures + QStringLiteral("/good.tar"), m_target);
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(fileBytes(m_target + QStringLiteral("/g.txt")), QByteArray("linked"));
    }

    void namesInAnotherEncodingBecomeUtf8()
    {
        const auto result = ArchiveExtractor::extractInto(m_fixtures + QStringLiteral("/latin1-names.zip"), m_target);
        QVERIFY2(result.ok, qPrintable(result.error));
        const QString name = QStringLiteral("caf\uFFFD/menu.txt");
        QCOMPARE(result.entries, QStringList{name});
        QCOMPARE(fileBytes(m_target + QLatin1Char('/') + name), QByteArray("menu"));
    }

    void hostileArchivesRefusedWhole_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<qint64>("maxTotalBytes");
        QTest::addColumn<qint64>("maxEntries");
        const qint64 bytes = ArchiveExtractor::Limits().maxTotalBytes;
        const qint64 entries = ArchiveExtractor::Limits().maxEntries;
        QTest::newRow("../../x") << "traversal.zip" << bytes << entries;
        QTest::newRow("a/../../x") << "traversal-inner.zip" << bytes << entries;
        QTest::newRow("Latin-1 names, then ../../x") << "latin1-then-traversal.zip" << bytes << entries;
        QTest::newRow("absolute name") << "absolute.zip" << bytes << entries;
        QTest::newRow("symlink outside, file through it") << "symlink-out.zip" << bytes << entries;
        QTest::newRow("symlink climbing, file through it") << "symlink-up.zip" << bytes << entries;
        QTest::newRow("symlink inside, file through it") << "symlink-through.zip" << bytes << entries;
        QTest::newRow("symlink escaping through another link") << "symlink-chain.zip" << bytes << entries;
        QTest::newRow("hard link to an absolute path") << "hardlink-abs.tar" << bytes << entries;
        QTest::newRow("hard link climbing out") << "hardlink-up.tar" << bytes << entries;
        QTest::newRow("device node") << "device.tar" << bytes << entries;
        QTest::newRow("fifo") << "fifo.tar" << bytes << entries;
        QTest::newRow("file below a file") << "file-then-folder.zip" << bytes << entries;
        QTest::newRow("size lie") << "size-lie.zip" << qint64(1 << 20) << entries;
        QTest::newRow("over the size cap") << "bomb.zip" << qint64(1 << 20) << entries;
        QTest::newRow("too many entries") << "too-many.zip" << bytes << qint64(10);
        QTest::newRow("truncated in the directory") << "truncated.zip" << bytes << entries;
        QTest::newRow("truncated in the data") << "truncated-early.zip" << bytes << entries;
        QTest::newRow("corrupt data") << "corrupt.zip" << bytes << entries;
        QTest::newRow("not an archive") << "not-an-archive.zip" << bytes << entries;
        QTest::newRow("empty file") << "empty.zip" << bytes << entries;
        QTest::newRow("missing file") << "no-such.zip" << bytes << entries;
    }
    void hostileArchivesRefusedWhole()
    {
        QFETCH(QString, archive);
        QFETCH(qint64, maxTotalBytes);
        QFETCH(qint64, maxEntries);
        ArchiveExtractor::Limits limits;
        limits.maxTotalBytes = maxTotalBytes;
        limits.maxEntries = maxEntries;
        const QStringList before = snapshot(m_root.path());

        const auto result = ArchiveExtractor::extractInto(m_fixtures + QLatin1Char('/') + archive, m_target, limits);
        QVERIFY(!result.ok);
        qInfo("%s", qPrintable(result.error));
        QVERIFY(!result.error.isEmpty());
        QVERIFY(result.entries.isEmpty());
        QCOMPARE(snapshot(m_root.path()), before);
        QCOMPARE(fileBytes(m_outside + QStringLiteral("/victim")), QByteArray("victim"));
    }

    void stagingUnpackLeavesNothingOnFailure()
    {
        const QString parent = m_root.filePath(QStringLiteral("a/staging-parent"));
        QString staging = QStringLiteral("stale value");
        auto refused = ArchiveExtractor::unpackToStaging(m_fixtures + QStringLiteral("/traversal.zip"), parent, &staging);
        QVERIFY(!refused.ok);
        QVERIFY(staging.isEmpty());
        QVERIFY(QDir(parent).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

        auto accepted = ArchiveExtractor::unpackToStaging(m_fixtures + QStringLiteral("/good.zip"), parent, &staging);
        QVERIFY2(accepted.ok, qPrintable(accepted.error));
        QCOMPARE(QFileInfo(staging).dir().canonicalPath(), QDir(parent).canonicalPath());
        QVERIFY(QFile::exists(staging + QStringLiteral("/bin/AB")));
    }

private:
    QTemporaryDir m_root;
    QString m_fixtures;
    QString m_outside;
    QString m_target;
};

QTEST_GUILESS_MAIN(ArchiveExtractorTest)
#include "tst_archiveextractor.moc"
