// The safe archive extractor on archives made at test time: good and Zip64 packages unpack with
// the right modes; hostile ones are refused whole, with nothing written inside or outside the target.

#include "ArchiveExtractor.h"
#include "FileSum.h"
#include "FolderWalk.h"
#include "InstallTransaction.h"
#include "common/FileBytes.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every path below root with its kind, size and mode: a picture of what is on disk.
QStringList snapshot(const QString &root)
{
    // The contents are not part of the picture: a file rewritten with the same number of bytes
    // gives the same line. Tests that care about the bytes compare them as well.
    QStringList lines;
    // Hidden brings in the journal and the dot folders, System brings in broken links and special
    // files. Links are listed but not entered, because FollowSymlinks is not given, so nothing
    // beyond root is read through them.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        // The mode is written in octal with the file type in front: a 0644 file keep.txt holding
        // "kept" gives "keep.txt 100644 4". A link appears with its own mode and size, since lstat
        // does not follow it.
        lines << QStringLiteral("%1 %2 %3").arg(QDir(root).relativeFilePath(path)).arg(info.st_mode, 0, 8).arg(info.st_size);
    }
    // The iterator promises no order, and two pictures have to compare equal line by line.
    lines.sort();
    return lines;
}

// Creates the folders on the way and empties a file that is already there, so tests use it both to
// lay out a tree and to damage an installed file.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The target is stored as given and need not exist, so dangling, relative and climbing links can
// be made. It fails when something already has the link's name.
bool makeLink(const QString &target, const QString &link)
{
    QDir().mkpath(QFileInfo(link).path());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
}

// Journals left by an install cut short, each with what a hostile or changed folder holds.
enum class JournalCase {
    // The names say where the link or the odd path sits and which way the recovery goes. What each
    // case lays out on disk is in the switch of recoveryStaysInsideTheFolder.
    LinkInTheMiddleRollBack,
    LinkInTheMiddleCommit,
    LinkInTheSetAsideFolder,
    SetAsideFolderIsALink,
    CreatedFolderIsALink,
    LinkAsTheLastPartRemoved,
    LinkAsTheLastPartReplaced,
    ClimbingPath,
    AbsolutePath,
    MissingStagingFolder,
    SetAsideCopyChangedToALink,
    MovedFolderIsALink,
    MovedFolderNotCreated,
};

// Returns the type bits along with the permissions, so comparing with S_IFREG | 0644 also proves
// that it is a regular file. 0 means that nothing is there. A link is reported as a link, not as
// what it leads to.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode;
}

} // namespace

// Lets the enum travel through QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(JournalCase)
Q_DECLARE_METATYPE(FileSum::Kind)

class ArchiveExtractorTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs once: makes the folder outside the target with its victim file, then has the script
    // write the archives. The script is given the outside folder too, so that archives can name it
    // by its absolute path.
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
        // Also false when python3 cannot be started, so a missing interpreter ends the run here
        // instead of failing test after test.
        QVERIFY(maker.waitForFinished(60000));
        QVERIFY2(maker.exitCode() == 0, maker.readAllStandardError().constData());
    }

    // Gives each test a fresh target holding keep.txt and bin/old-version, the two files that show
    // whether an unpack merges or replaces.
    void init()
    {
        // The target sits two levels below the test root, so that "../../x" lands in the root.
        m_target = m_root.filePath(QStringLiteral("a/b/target"));
        // Removes the whole a/ tree with any journal or staging folder left by the test before.
        // The fixtures and the outside folder lie beside it and stay.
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

        // Files and links in the order of the archive. Folders are not reported: data/sticky and
        // win/folder are missing here, though their modes are checked below.
        QStringList expectedEntries{"bin/AB", "data/readme.txt", "data/private.key", "data/shared.txt",
                                    "lib/libx.so.1"};
        if (hasSymlink)
            expectedEntries << "lib/libx.so";
        expectedEntries << "win/setup.dll" << "win/readonly.txt" << QStringLiteral("名前/説明.txt");
        QCOMPARE(result.entries, expectedEntries);

        const QString t = m_target + QLatin1Char('/');
        QCOMPARE(fileBytes(t + "bin/AB"), QByteArray("#!/bin/sh\necho model application\n"));
        // 8 bytes repeated 100 times, so 800 bytes have to come out whole.
        QCOMPARE(fileBytes(t + "data/readme.txt"), QByteArray("read me\n").repeated(100));
        QCOMPARE(fileBytes(t + QStringLiteral("名前/説明.txt")), QStringLiteral("中文 text").toUtf8());
        // Write permission for group and others and the special bits are dropped, stricter modes
        // such as 0600 stay, and the owner can always write. The type is part of the value, so a
        // folder in place of a file fails as well.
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
            // The link must arrive as a link and not as a copy of the library. symLinkTarget
            // returns an absolute path, hence the prefix in the comparison below.
            QVERIFY(S_ISLNK(modeOf(t + "lib/libx.so")));
            QCOMPARE(QFile::symLinkTarget(t + "lib/libx.so"), t + "lib/libx.so.1");
        }
        // Only the archive's files are replaced: a folder it shares with the target is merged.
        QVERIFY(QFile::exists(t + "bin/old-version"));
        QCOMPARE(fileBytes(t + "keep.txt"), QByteArray("kept"));
        // Once the install is flushed, no staging or set-aside folders are left behind.
        QVERIFY(InstallTransaction::settle(m_target));
        // Hidden entries are listed too, so a journal left behind would show up here.
        QCOMPARE(QDir(m_target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"bin", "data", "keep.txt", "lib", "win", QStringLiteral("名前")}));
    }

    // "existing" is a file with the content "other" put into the target before unpacking, and
    // "expected" is what it must hold afterwards: still "other" where the archive does not own it
    // or is refused, the archive's bytes where it does.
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
        // Like traversal.zip, this archive has to be refused; the test accepts good.zip alone.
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
        // Taken after the existing file is written, so a refused archive must leave exactly this
        // state.
        const QStringList before = snapshot(m_target);

        const auto result = ArchiveExtractor::extractInto(m_fixtures + QLatin1Char('/') + archive, m_target);
        QCOMPARE(fileBytes(path), expected);
        QCOMPARE(result.ok, archive == QLatin1String("good.zip"));
        if (!result.ok)
            QCOMPARE(snapshot(m_target), before);
        else
            QVERIFY(QFile::exists(m_target + QStringLiteral("/lib/libx.so.1")));
        // The journal stays until the moved files are flushed; then neither staging nor set-aside
        // folders nor the journal stay.
        QCOMPARE(QFile::exists(m_target + QLatin1Char('/') + InstallTransaction::JournalName), result.ok);
        // A recovery checks the files against the sums taken while unpacking: the install stays.
        QVERIFY(InstallTransaction::recover(m_target));
        QCOMPARE(fileBytes(path), expected);
        // Looks for names with a leading dot, which is how the journal, staging and set-aside
        // folders are named.
        QCOMPARE(QDir(m_target).entryList({QStringLiteral(".*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // The second install starts with no settle() between the two, so it meets the journal the
    // first one left and has to cope with it without losing the first package's files.
    void twoPackagesSharingAFolderBothStay()
    {
        // Model A's package, then model B's: both keep their libraries in the shared lib/.
        QVERIFY(ArchiveExtractor::extractInto(m_fixtures + QStringLiteral("/model-a.zip"), m_target).ok);
        QVERIFY(ArchiveExtractor::extractInto(m_fixtures + QStringLiteral("/model-b.zip"), m_target).ok);
        for (const char *file : {"A", "lib/liba.so", "B", "lib/libb.so", "image/a.png", "image/b.png"})
            QVERIFY2(QFile::exists(m_target + QLatin1Char('/') + QLatin1String(file)), file);
    }

    // g.txt must have the bytes of the file it is linked to. Hard links are not refused as such,
    // just those that lead out of the archive, as the hostile rows below show.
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
        // The byte that is not valid UTF-8 becomes U+FFFD. The reported entry and the name on disk
        // have to agree, or a caller could not find the file it was told about.
        const QString name = QStringLiteral("caf\uFFFD/menu.txt");
        QCOMPARE(result.entries, QStringList{name});
        QCOMPARE(fileBytes(m_target + QLatin1Char('/') + name), QByteArray("menu"));
    }

    void hostileArchivesRefusedWhole_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<qint64>("maxTotalBytes");
        QTest::addColumn<qint64>("maxEntries");
        // Rows that are not about a limit use the defaults, so their refusal has to come from the
        // archive itself and not from a tight cap.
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
        // 1 << 20 is 1 MiB. The same cap serves the next row, so neither test has to write much to
        // the disk before the refusal.
        QTest::newRow("size lie") << "size-lie.zip" << qint64(1 << 20) << entries;
        QTest::newRow("over the size cap") << "bomb.zip" << qint64(1 << 20) << entries;
        // Ten entries are allowed here, while the size limit keeps its default: the refusal must
        // come from the count.
        QTest::newRow("too many entries") << "too-many.zip" << bytes << qint64(10);
        QTest::newRow("truncated in the directory") << "truncated.zip" << bytes << entries;
        QTest::newRow("truncated in the data") << "truncated-early.zip" << bytes << entries;
        QTest::newRow("corrupt data") << "corrupt.zip" << bytes << entries;
        QTest::newRow("not an archive") << "not-an-archive.zip" << bytes << entries;
        QTest::newRow("empty file") << "empty.zip" << bytes << entries;
        QTest::newRow("missing file") << "no-such.zip" << bytes << entries;
    }
    // Each archive must fail as a whole: an error text, no entries, and a disk that looks as it
    // did before, including for archives whose first entries are harmless.
    void hostileArchivesRefusedWhole()
    {
        QFETCH(QString, archive);
        QFETCH(qint64, maxTotalBytes);
        QFETCH(qint64, maxEntries);
        ArchiveExtractor::Limits limits;
        limits.maxTotalBytes = maxTotalBytes;
        limits.maxEntries = maxEntries;
        // Covers the whole test root and not just the target, so a file that lands beside the
        // target or in the outside folder is noticed.
        const QStringList before = snapshot(m_root.path());

        const auto result = ArchiveExtractor::extractInto(m_fixtures + QLatin1Char('/') + archive, m_target, limits);
        QVERIFY(!result.ok);
        // Puts the reason into the test log, where it can be checked that an archive was refused
        // for the cause its row names.
        qInfo("%s", qPrintable(result.error));
        QVERIFY(!result.error.isEmpty());
        QVERIFY(result.entries.isEmpty());
        QCOMPARE(snapshot(m_root.path()), before);
        // The picture holds sizes and no contents, so the bytes of the victim are compared
        // separately.
        QCOMPARE(fileBytes(m_outside + QStringLiteral("/victim")), QByteArray("victim"));
    }

    // A refused archive must leave neither a folder below the parent nor a path in the output
    // argument; an accepted one leaves its staging folder for the caller.
    void stagingUnpackLeavesNothingOnFailure()
    {
        // The folder is not made here: unpacking the accepted archive has to create it.
        const QString parent = m_root.filePath(QStringLiteral("a/staging-parent"));
        // Filled beforehand to prove that a refusal empties the argument; a caller could otherwise
        // go on with an old path.
        QString staging = QStringLiteral("stale value");
        auto refused = ArchiveExtractor::unpackToStaging(m_fixtures + QStringLiteral("/traversal.zip"), parent, &staging);
        QVERIFY(!refused.ok);
        QVERIFY(staging.isEmpty());
        QVERIFY(QDir(parent).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

        auto accepted = ArchiveExtractor::unpackToStaging(m_fixtures + QStringLiteral("/good.zip"), parent, &staging);
        QVERIFY2(accepted.ok, qPrintable(accepted.error));
        // Canonical paths are compared because the temporary folder itself may be reached through
        // a link.
        QCOMPARE(QFileInfo(staging).dir().canonicalPath(), QDir(parent).canonicalPath());
        QVERIFY(QFile::exists(staging + QStringLiteral("/bin/AB")));
    }

    // "refused" means that recover() returns false and leaves the target and the journal as they
    // were. In the other rows it returns true and the journal is gone. The file outside must
    // survive in both.
    void recoveryStaysInsideTheFolder_data()
    {
        QTest::addColumn<JournalCase>("journalCase");
        QTest::addColumn<bool>("refused");
        QTest::newRow("link in the middle, rolling back") << JournalCase::LinkInTheMiddleRollBack << true;
        QTest::newRow("link in the middle, completing") << JournalCase::LinkInTheMiddleCommit << true;
        QTest::newRow("link inside the set-aside folder") << JournalCase::LinkInTheSetAsideFolder << true;
        QTest::newRow("set-aside folder is a link") << JournalCase::SetAsideFolderIsALink << true;
        QTest::newRow("created folder is a link") << JournalCase::CreatedFolderIsALink << true;
        QTest::newRow("link as the last part, removed") << JournalCase::LinkAsTheLastPartRemoved << false;
        QTest::newRow("link as the last part, replaced") << JournalCase::LinkAsTheLastPartReplaced << false;
        QTest::newRow("path with ..") << JournalCase::ClimbingPath << false;
        QTest::newRow("absolute path") << JournalCase::AbsolutePath << false;
        QTest::newRow("missing staging folder") << JournalCase::MissingStagingFolder << false;
        QTest::newRow("set-aside copy changed to a link") << JournalCase::SetAsideCopyChangedToALink << false;
        QTest::newRow("folder moved whole is a link") << JournalCase::MovedFolderIsALink << true;
        QTest::newRow("folder moved whole not one the install made") << JournalCase::MovedFolderNotCreated << false;
    }
    // Lays out the folder and a hand-written journal for one case, pictures both sides and runs
    // the recovery. In the journal, "rollback" undoes an install and "commit" completes it.
    void recoveryStaysInsideTheFolder()
    {
        QFETCH(JournalCase, journalCase);
        QFETCH(bool, refused);
        // Both folders lie inside the target and share the names written into the journal below,
        // which are relative to the target.
        const QString staging = m_target + QStringLiteral("/.unpack-aaaaaa");
        const QString setAside = m_target + QStringLiteral("/.replaced-aaaaaa");
        const QString victim = m_outside + QStringLiteral("/victim");
        QString state = QStringLiteral("rollback");
        // Folders the install created, which a rollback may remove again.
        QJsonArray folders;
        // Folders that go in by one rename instead of file by file.
        QJsonArray moved;
        // An entry is a path and whether it replaced an existing file: true means that the old
        // version lies in the set-aside folder, false that the file was added.
        QJsonArray files;
        switch (journalCase) {
        // Putting evil/victim back from the set-aside folder would go through the link and
        // overwrite the victim outside.
        case JournalCase::LinkInTheMiddleRollBack:
            QVERIFY(makeLink(m_outside, m_target + QStringLiteral("/evil")));
            QVERIFY(writeFile(setAside + QStringLiteral("/evil/victim"), "new"));
            files.append(QJsonArray{QStringLiteral("evil/victim"), true});
            break;
        // The same link met from the other direction: completing the install would move the staged
        // evil/victim through it to the outside.
        case JournalCase::LinkInTheMiddleCommit:
            state = QStringLiteral("commit");
            QVERIFY(makeLink(m_outside, m_target + QStringLiteral("/evil")));
            QVERIFY(writeFile(staging + QStringLiteral("/evil/victim"), "new"));
            QVERIFY(QDir().mkpath(setAside));
            files.append(QJsonArray{QStringLiteral("evil/victim"), true});
            break;
        // Here the link is on the source side: the old version to be put back would be taken from
        // the outside folder.
        case JournalCase::LinkInTheSetAsideFolder:
            QVERIFY(makeLink(m_outside, setAside + QStringLiteral("/evil")));
            QVERIFY(writeFile(m_target + QStringLiteral("/evil/victim"), "new"));
            files.append(QJsonArray{QStringLiteral("evil/victim"), true});
            break;
        // As in the case before, but the whole set-aside folder leads outside, so even a plain
        // top-level name is read from there.
        case JournalCase::SetAsideFolderIsALink:
            QVERIFY(makeLink(m_outside, setAside));
            QVERIFY(writeFile(m_target + QStringLiteral("/victim"), "new"));
            files.append(QJsonArray{QStringLiteral("victim"), true});
            break;
        // The journal claims that the install made evil/ and added a file in it. Undoing that
        // would delete the victim through the link.
        case JournalCase::CreatedFolderIsALink:
            QVERIFY(makeLink(m_outside, m_target + QStringLiteral("/evil")));
            folders.append(QStringLiteral("evil"));
            files.append(QJsonArray{QStringLiteral("evil/victim"), false});
            break;
        // A link in the last place does no harm when removed, since unlinking takes the link and
        // not its target. So this case is carried out and not refused.
        case JournalCase::LinkAsTheLastPartRemoved:
            QVERIFY(makeLink(victim, m_target + QStringLiteral("/victim")));
            files.append(QJsonArray{QStringLiteral("victim"), false});
            break;
        // A rename onto a link replaces the link itself. The check at the end wants "new" in the
        // target, while the victim keeps its content.
        case JournalCase::LinkAsTheLastPartReplaced:
            state = QStringLiteral("commit");
            QVERIFY(makeLink(victim, m_target + QStringLiteral("/victim")));
            QVERIFY(writeFile(staging + QStringLiteral("/victim"), "new"));
            QVERIFY(QDir().mkpath(setAside));
            files.append(QJsonArray{QStringLiteral("victim"), true});
            break;
        // From a/b/target, bin/.. is the target again and the other three steps climb to b, a and
        // the test root, so the path names the real victim. The recovery has to finish without
        // following it.
        case JournalCase::ClimbingPath:
            files.append(QJsonArray{QStringLiteral("bin/../../../../outside/victim"), false});
            break;
        case JournalCase::AbsolutePath:
            files.append(QJsonArray{victim, false});
            break;
        // The journal says to complete, but there is nothing left to complete from. The recovery
        // falls back to undoing, so added.txt, noted as added, must be gone at the end.
        case JournalCase::MissingStagingFolder:
            state = QStringLiteral("commit");
            QVERIFY(writeFile(m_target + QStringLiteral("/added.txt"), "new"));
            files.append(QJsonArray{QStringLiteral("added.txt"), false});
            break;
        // The old version to be put back is now a link to the victim. The recovery goes through,
        // but may not change the file the link leads to.
        case JournalCase::SetAsideCopyChangedToALink:
            QVERIFY(writeFile(m_target + QStringLiteral("/victim"), "new"));
            QVERIFY(makeLink(victim, setAside + QStringLiteral("/victim")));
            files.append(QJsonArray{QStringLiteral("victim"), true});
            break;
        // The folder to be moved whole is itself a link to the outside, so renaming it would place
        // that link in the target.
        case JournalCase::MovedFolderIsALink:
            state = QStringLiteral("commit");
            QVERIFY(makeLink(m_outside, staging + QStringLiteral("/evil")));
            QVERIFY(QDir().mkpath(setAside));
            folders.append(QStringLiteral("evil"));
            moved.append(QStringLiteral("evil"));
            files.append(QJsonArray{QStringLiteral("evil/victim"), false});
            break;
        // "evil" is listed as moved but not among the created folders, so the journal contradicts
        // itself. The link in the target leads outside, and the staged file must not pass through
        // it.
        case JournalCase::MovedFolderNotCreated:
            state = QStringLiteral("commit");
            QVERIFY(makeLink(m_outside, m_target + QStringLiteral("/evil")));
            QVERIFY(writeFile(staging + QStringLiteral("/evil/victim"), "new"));
            QVERIFY(QDir().mkpath(setAside));
            moved.append(QStringLiteral("evil"));
            files.append(QJsonArray{QStringLiteral("evil/victim"), true});
            break;
        }
        const QJsonObject journal{{QStringLiteral("state"), state},
                                  {QStringLiteral("staging"), QStringLiteral(".unpack-aaaaaa")},
                                  {QStringLiteral("setAside"), QStringLiteral(".replaced-aaaaaa")},
                                  {QStringLiteral("folders"), folders},
                                  {QStringLiteral("movedFolders"), moved},
                                  {QStringLiteral("files"), files}};
        const QString journalPath = m_target + QLatin1Char('/') + QLatin1String(InstallTransaction::JournalName);
        QVERIFY(writeFile(journalPath, QJsonDocument(journal).toJson()));
        // Both pictures are taken after the layout and the journal are written, so an unchanged
        // target includes the journal.
        const QStringList outsideBefore = snapshot(m_outside);
        const QStringList targetBefore = snapshot(m_target);

        QCOMPARE(InstallTransaction::recover(m_target), !refused);
        QCOMPARE(fileBytes(victim), QByteArray("victim"));
        QCOMPARE(snapshot(m_outside), outsideBefore);
        if (refused)
            QCOMPARE(snapshot(m_target), targetBefore); // nothing touched, the journal kept
        else
            QVERIFY(!QFile::exists(journalPath));
        if (journalCase == JournalCase::MissingStagingFolder)
            QVERIFY(!QFile::exists(m_target + QStringLiteral("/added.txt")));
        if (journalCase == JournalCase::LinkAsTheLastPartReplaced)
            QCOMPARE(fileBytes(m_target + QStringLiteral("/victim")), QByteArray("new"));
    }

    // A folder the target does not have moves in whole, by one rename, unless the entry that moves
    // last lies in it; the result is the same as file by file, and that entry still comes last.
    void newFoldersMoveInWhole()
    {
        const QString t = m_target + QLatin1Char('/');
        // Makes data/ a folder the target already has: just the new data/added below it can move
        // whole, and readme.txt has to go on its own. bin/ exists as well, from init().
        QVERIFY(writeFile(t + "data/readme.txt", "old readme"));
        const QString staging = t + ".unpack-whole0";
        const QMap<QString, QByteArray> package{{"data/readme.txt", "new readme"},
                                                {"data/added/deep/notes.txt", "notes"},
                                                {"media/a.bin", "a"},
                                                {"media/b/c.bin", "c"},
                                                {"bin/lib/x.so", "x"},
                                                {"bin/app", "#!/bin/sh\n"}};
        for (auto file = package.cbegin(); file != package.cend(); ++file)
            QVERIFY(writeFile(staging + QLatin1Char('/') + file.key(), file.value()));
        // An empty folder appears in no list of files; it arrives because media/ moves as one
        // piece.
        QVERIFY(QDir().mkpath(staging + QStringLiteral("/media/empty")));
        // The observer is a plain function pointer, so its lambda cannot capture anything and
        // reaches these through static storage.
        static QString appPath;
        static QList<bool> appThereAtRename;
        appPath = t + QStringLiteral("bin/app");
        appThereAtRename.clear();
        // At each rename step, notes whether bin/app is already in place.
        InstallTransaction::setStepObserver([](const char *step) {
            if (qstrcmp(step, "rename") == 0)
                appThereAtRename << QFile::exists(appPath);
        });
        const QString error = InstallTransaction::commit(staging, QStringLiteral("bin/app"));
        // Taken off before the checks, since a failed check returns from the test and would leave
        // the observer set for the tests after it.
        InstallTransaction::setStepObserver(nullptr);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // data/added, media and bin/lib whole; data/readme.txt and bin/app on their own, bin/app last.
        QCOMPARE(appThereAtRename, (QList<bool>{false, false, false, false, true}));
        QVERIFY(InstallTransaction::settle(m_target));
        for (auto file = package.cbegin(); file != package.cend(); ++file)
            QCOMPARE(fileBytes(t + file.key()), file.value());
        QVERIFY(QFileInfo(t + QStringLiteral("media/empty")).isDir());
        QCOMPARE(QDir(m_target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"bin", "data", "keep.txt", "media"}));
    }

    // A folder that appears in the target after the install planned to move its new folder there
    // whole is neither replaced nor merged into: the install rolls back and the folder stays as it is.
    void folderMadeMeanwhileIsNotReplaced()
    {
        const QString t = m_target + QLatin1Char('/');
        const QString staging = t + ".unpack-race00";
        QVERIFY(writeFile(staging + "/media/a.bin", "a"));
        QVERIFY(writeFile(staging + "/app", "#!/bin/sh\n"));
        // Static for the same reason as in the test before: the observer's lambda cannot capture.
        static QString intruder;
        intruder = t + QStringLiteral("media/theirs.txt");
        // The "journal" step comes after the plan is made and before the folder is moved, so
        // writing theirs.txt here creates media/ in just that gap.
        InstallTransaction::setStepObserver([](const char *step) {
            if (qstrcmp(step, "journal") == 0)
                writeFile(intruder, "theirs");
        });
        const QString error = InstallTransaction::commit(staging, QStringLiteral("app"));
        InstallTransaction::setStepObserver(nullptr);
        QVERIFY(!error.isEmpty());
        // Whatever the failed commit left is cleaned up here: app must not be in the target, and
        // the staging and set-aside folders must be gone.
        QVERIFY(InstallTransaction::recover(m_target));
        QCOMPARE(QDir(t + QStringLiteral("media")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("theirs.txt")});
        QCOMPARE(fileBytes(intruder), QByteArray("theirs"));
        QVERIFY(!QFile::exists(t + QStringLiteral("app")));
        QCOMPARE(QDir(m_target).entryList({QStringLiteral(".unpack-*"), QStringLiteral(".replaced-*")},
                                          QDir::AllEntries | QDir::Hidden),
                 QStringList());
    }

    // The sum taken while unpacking (blocks of any size) is the one a recovery reads back.
    void fileSumDoesNotDependOnTheBlocks_data()
    {
        QTest::addColumn<FileSum::Kind>("kind");
        QTest::newRow("lanes") << FileSum::Kind::Lanes;
        QTest::newRow("serial") << FileSum::Kind::Serial;
    }
    void fileSumDoesNotDependOnTheBlocks()
    {
        QFETCH(FileSum::Kind, kind);
        // 1 MiB and 3 bytes, so the length is not a multiple of 8 and the last bytes form an
        // incomplete word.
        QByteArray data(1024 * 1024 + 3, Qt::Uninitialized);
        // A fixed seed gives the same bytes in every run, so a failure can be repeated.
        QRandomGenerator generator(5);
        for (char &byte : data)
            byte = char(generator.generate());
        QVERIFY(writeFile(m_target + QStringLiteral("/data.bin"), data));
        FileSum pieces(kind);
        // The pieces are 1, 4, 13, 40, ... bytes long and begin at offsets 0, 1, 5, 18, ..., so
        // their borders rarely fall on a word. qMin cuts the last one to what is left.
        for (qint64 at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1)
            pieces.add(data.constData() + at, qMin<qint64>(piece, data.size() - at));
        // The file is opened relative to an open folder, so the folder handle has to live until
        // the sum is read.
        const FolderHandle folder(QFile::encodeName(m_target));
        qint64 size = -1;
        quint64 sum = 0;
        QVERIFY(FileSum::ofFileAt(folder.get(), "data.bin", &size, &sum, kind));
        QCOMPARE(size, qint64(data.size()));
        QCOMPARE(sum, pieces.value());
        // Flips one bit in the very last byte, which lies in the incomplete word at the end.
        data[data.size() - 1] = char(data.at(data.size() - 1) ^ 1);
        FileSum changed(kind);
        changed.add(data.constData(), data.size());
        QVERIFY(changed.value() != sum);
        // A swap of two words, a zeroed block and a shorter file all change the sum too.
        QByteArray swapped = data;
        // Exchanges the 8 bytes from 64 with the 8 bytes from 200: the same words in another
        // order, which a plain addition would not notice.
        std::swap_ranges(swapped.begin() + 64, swapped.begin() + 72, swapped.begin() + 200);
        QByteArray zeroed = data;
        // Clears the 4096 bytes from offset 4096 on, as a block that was not written before a
        // power cut might read.
        std::fill(zeroed.begin() + 4096, zeroed.begin() + 8192, '\0');
        // These variants derive from data after the bit flip, so they are compared with "changed"
        // and not with the first sum.
        for (const QByteArray &other : {swapped, zeroed, data.left(data.size() - 8)}) {
            FileSum otherSum(kind);
            otherSum.add(other.constData(), other.size());
            QVERIFY(otherSum.value() != changed.value());
        }
    }

    // The serial kind is what journals written before the kinds hold: its values never change.
    void serialFileSumKeepsItsValues()
    {
        // The bytes run 3, 10, 17, ... and wrap at 256, a fixed pattern that needs no stored file.
        QByteArray data;
        for (int i = 0; i < 1000; ++i)
            data.append(char((i * 7 + 3) & 0xff));
        FileSum serial(FileSum::Kind::Serial);
        serial.add(data.constData(), data.size());
        // The expected numbers are written out rather than computed, so a change to the sum fails
        // here even if writing and reading still agree with each other. The second one is the sum
        // of no bytes at all.
        QCOMPARE(serial.value(), Q_UINT64_C(0xe4b8ebc60a3050de));
        QCOMPARE(FileSum(FileSum::Kind::Serial).value(), Q_UINT64_C(0x0a10a5f0e836e747));
    }

    // A journal from before the sum kinds (serial sums, no kind named) is still checked and completed.
    void journalWithSerialSumsIsCompleted()
    {
        const QString t = m_target + QLatin1Char('/');
        const QByteArray bytes("new notes, summed the first way");
        QVERIFY(writeFile(t + ".unpack-old000/notes.txt", bytes));
        QVERIFY(QDir().mkpath(t + ".replaced-old000"));
        FileSum serial(FileSum::Kind::Serial);
        serial.add(bytes.constData(), bytes.size());
        // Has neither a sum kind nor "movedFolders", so the recovery must do without both. A file
        // entry here also carries its size and its sum; the sum is hexadecimal text because a JSON
        // number is read as a double, which cannot hold every 64-bit value.
        const QJsonObject journal{
            {QStringLiteral("state"), QStringLiteral("commit")},
            {QStringLiteral("staging"), QStringLiteral(".unpack-old000")},
            {QStringLiteral("setAside"), QStringLiteral(".replaced-old000")},
            {QStringLiteral("folders"), QJsonArray()},
            {QStringLiteral("files"), QJsonArray{QJsonArray{QStringLiteral("notes.txt"), false, double(bytes.size()),
                                                             QString::number(serial.value(), 16)}}}};
        QVERIFY(writeFile(t + QLatin1String(InstallTransaction::JournalName), QJsonDocument(journal).toJson()));
        // The size and serial sum match the staged file, so the recovery completes the move
        // instead of undoing it.
        QVERIFY(InstallTransaction::recover(m_target));
        QCOMPARE(fileBytes(t + "notes.txt"), bytes);
        QVERIFY(!QFile::exists(t + QLatin1String(InstallTransaction::JournalName)));
    }

    // An install ends right after its renames, before any flush; a power cut then leaves a file
    // short or with other bytes than written: the next start brings back the whole old version.
    void powerCutAfterTheRenames_data()
    {
        // Names the installed file that is overwritten with "bytes" after the commit, as a power
        // cut would leave it.
        QTest::addColumn<QString>("damaged"); // empty: every file reached the disk
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("rolledBack");
        QTest::newRow("all files whole") << QString() << QByteArray() << false;
        QTest::newRow("replaced file truncated") << "data/readme.txt" << QByteArray("new re") << true;
        // Ten bytes like "new readme", so the size still fits and the sum has to find the
        // difference. The zeroed row and the changed executable keep their lengths too.
        QTest::newRow("replaced file changed") << "data/readme.txt" << QByteArray("new rEadme") << true;
        QTest::newRow("replaced file zeroed") << "data/readme.txt" << QByteArray(10, '\0') << true;
        QTest::newRow("added file truncated") << "data/added/notes.txt" << QByteArray() << true;
        QTest::newRow("executable changed") << "bin/app" << QByteArray("#!/bin/sh\necho nwe\n") << true;
    }
    // Installs over an old version, damages one file and runs the recovery a next start would run.
    // One damaged file is enough to bring back the old version of all of them.
    void powerCutAfterTheRenames()
    {
        QFETCH(QString, damaged);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, rolledBack);
        const QString t = m_target + QLatin1Char('/');
        QVERIFY(writeFile(t + "data/readme.txt", "old readme"));
        QVERIFY(writeFile(t + "bin/app", "#!/bin/sh\necho old\n"));
        // Taken before the staging folder exists, so a rollback must also remove that folder and
        // data/added.
        const QStringList oldVersion = snapshot(m_target);
        const QString staging = t + ".unpack-cut000";
        QVERIFY(writeFile(staging + "/data/readme.txt", "new readme"));
        QVERIFY(writeFile(staging + "/data/added/notes.txt", "new notes"));
        QVERIFY(writeFile(staging + "/bin/app", "#!/bin/sh\necho new\n"));
        QByteArrayList steps;
        // A static pointer to the local list, because the observer's lambda cannot capture it.
        static QByteArrayList *reached = nullptr;
        reached = &steps;
        InstallTransaction::setStepObserver([](const char *step) { *reached << step; });
        const QString error = InstallTransaction::commit(staging, QStringLiteral("bin/app"));
        InstallTransaction::setStepObserver(nullptr);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(steps.last(), QByteArray("moved")); // the executable moved last, nothing after
        // data/added goes in whole, data/readme.txt and bin/app on their own: three renames for
        // three files.
        QCOMPARE(steps.count("rename"), 3);
        QVERIFY(QFile::exists(t + InstallTransaction::JournalName));
        QCOMPARE(fileBytes(t + "bin/app"), QByteArray("#!/bin/sh\necho new\n"));
        // Comes after the commit and before the recovery, in place of the power cut.
        if (!damaged.isEmpty())
            QVERIFY(writeFile(t + damaged, bytes));

        QVERIFY(InstallTransaction::recover(m_target));
        if (rolledBack) {
            QCOMPARE(snapshot(m_target), oldVersion);
            // Old and new versions have the same lengths, so the picture alone could not tell them
            // apart.
            QCOMPARE(fileBytes(t + "data/readme.txt"), QByteArray("old readme"));
            QCOMPARE(fileBytes(t + "bin/app"), QByteArray("#!/bin/sh\necho old\n"));
        } else {
            QCOMPARE(fileBytes(t + "data/readme.txt"), QByteArray("new readme"));
            QCOMPARE(fileBytes(t + "data/added/notes.txt"), QByteArray("new notes"));
            QCOMPARE(fileBytes(t + "bin/app"), QByteArray("#!/bin/sh\necho new\n"));
            // When everything is whole, the recovery finishes the install and clears away the
            // journal and its folders.
            QCOMPARE(QDir(m_target).entryList({QStringLiteral(".*")}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        }
    }

    void linksResolvedAgainstWhatTheFolderHolds_data()
    {
        // Packages installed one after another into one folder: each line is one package, its
        // entries "name" (a file) or "name>target" (a link), and whether it is accepted.
        QTest::addColumn<QStringList>("packages");
        QTest::addColumn<QList<bool>>("accepted");
        // p leads to the folder itself, so q>p/.. would lead to its parent and is refused. As q
        // then does not exist, r>q/.. leads nowhere and is accepted.
        QTest::newRow("chain of three") << QStringList{QStringLiteral("p>."), QStringLiteral("q>p/.."),
                                                       QStringLiteral("r>q/..")}
                                        << QList<bool>{true, false, true};
        // At first x is a file and l goes nowhere through it. Turning x into a link to the folder
        // would make the old l lead to the parent, so the second package is refused for what it
        // does to a link already there.
        QTest::newRow("a file the old link goes through becomes a link")
            << QStringList{QStringLiteral("x l>x/.."), QStringLiteral("x>.")} << QList<bool>{true, false};
        // "@" marks an entry placed in the target directly. The first package is therefore empty
        // and still has to be accepted.
        QTest::newRow("an old link to elsewhere is left alone") << QStringList{QStringLiteral("@old>/usr"), QStringLiteral("n>d d/f")}
                                                               << QList<bool>{true, true};
        // p leads to d, so q>p/f ends at d/f inside the folder.
        QTest::newRow("links that stay inside") << QStringList{QStringLiteral("d/f p>d"), QStringLiteral("q>p/f")}
                                                << QList<bool>{true, true};
    }
    void linksResolvedAgainstWhatTheFolderHolds()
    {
        QFETCH(QStringList, packages);
        QFETCH(QList<bool>, accepted);
        const QStringList outsideBefore = snapshot(m_outside);
        // The target is not cleared between packages: each one is judged against what the ones
        // accepted before it left there.
        for (int index = 0; index < packages.size(); ++index) {
            const QString content = m_root.filePath(QStringLiteral("package-content"));
            // Starts the content afresh, so an archive holds its own entries and none of the
            // package before.
            QDir(content).removeRecursively();
            QVERIFY(QDir().mkpath(content));
            for (const QString &entry : packages.at(index).split(QLatin1Char(' '))) {
                const QStringList parts = entry.split(QLatin1Char('>'));
                if (entry.startsWith(QLatin1Char('@'))) { // already in the folder, not from a package
                    QVERIFY(makeLink(parts.at(1), m_target + QLatin1Char('/') + parts.at(0).mid(1)));
                    continue;
                }
                // Two parts make a link whose target is kept as written; otherwise the entry is a
                // file, with its folders created on the way.
                if (parts.size() == 2)
                    QVERIFY(makeLink(parts.at(1), content + QLatin1Char('/') + parts.at(0)));
                else
                    QVERIFY(writeFile(content + QLatin1Char('/') + entry, "file"));
            }
            const QString archive = m_root.filePath(QStringLiteral("package-%1.tar").arg(index));
            QFile::remove(archive);
            // tar stores links as links, so the archive carries their targets unresolved.
            QCOMPARE(QProcess::execute(QStringLiteral("tar"), {QStringLiteral("-cf"), archive, QStringLiteral("-C"), content,
                                                              QStringLiteral(".")}),
                     0);
            const auto result = ArchiveExtractor::extractInto(archive, m_target);
            QVERIFY2(result.ok == accepted.at(index), qPrintable(packages.at(index) + QStringLiteral(": ") + result.error));
        }
        // Every link of the packages leads nowhere or to somewhere inside the folder.
        const QString inside = QDir(m_target).canonicalPath() + QLatin1Char('/');
        QDirIterator it(m_target, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo link(it.next());
            // canonicalFilePath() is empty for a link that leads nowhere, which is allowed. "old"
            // is left out because the test itself pointed it to /usr.
            if (link.isSymLink() && !link.canonicalFilePath().isEmpty() && link.fileName() != QLatin1String("old"))
                QVERIFY2((link.canonicalFilePath() + QLatin1Char('/')).startsWith(inside), qPrintable(link.filePath()));
        }
        QCOMPARE(snapshot(m_outside), outsideBefore);
    }

    // A free name is a single path part that is neither special nor one the install uses. The
    // leading dot alone does not matter, as ".model-a.zip" shows; the reserved names and prefixes
    // do.
    void downloadNamesAvoidTheInstallsNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("free");
        QTest::newRow("package") << "model-a.zip" << true;
        QTest::newRow("hidden file") << ".model-a.zip" << true;
        QTest::newRow("journal") << ".zorix-install.journal" << false;
        QTest::newRow("journal being written") << ".zorix-install.journal.new" << false;
        QTest::newRow("staging folder") << ".unpack-Ab12Cd" << false;
        QTest::newRow("set-aside folder") << ".replaced-Ab12Cd" << false;
        QTest::newRow(".") << "." << false;
        QTest::newRow("..") << ".." << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("with a folder") << "a/b.zip" << false;
        // The NUL is put in through arg(): a system call would end the name there and see "a"
        // instead.
        QTest::newRow("with a NUL") << QStringLiteral("a%1.zip").arg(QChar(0)) << false;
    }
    void downloadNamesAvoidTheInstallsNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, free);
        QCOMPARE(InstallTransaction::isFreeFileName(name), free);
    }

private:
    // Holds everything the tests write and removes it at the end. m_fixtures and m_outside are set
    // once and shared, while init() rebuilds m_target for each test.
    QTemporaryDir m_root;
    QString m_fixtures;
    QString m_outside;
    QString m_target;
};

// No window is involved, so a QCoreApplication is enough and the test runs without a display.
QTEST_GUILESS_MAIN(ArchiveExtractorTest)
#include "tst_archiveextractor.moc"
