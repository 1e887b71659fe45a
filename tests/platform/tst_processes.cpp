// Process table and detached start against real child processes: the listing, the exact-name
// kill, other users' processes left alone, and what a detached child receives.

#include "DetachedProcess.h"
#include "ExecutableSuffix.h"
#include "ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// A long sleep running under an executable name of our choice (a copy of the system's sleep).
std::unique_ptr<QProcess> startSleeper(const QString &folder, const QString &name)
{
    const QString copy = folder + QLatin1Char('/') + name;
    // QFile::copy refuses to overwrite, so a copy already in the folder is reused.
    if (!QFile::exists(copy) && !QFile::copy(QStringLiteral("/bin/sleep"), copy))
        return nullptr;
    // Sets the right to execute explicitly instead of relying on what the copy took over from the
    // source.
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QProcess kills a child that is still running when it is destroyed, so a check that fails and
    // returns early leaves no sleeper behind.
    auto process = std::make_unique<QProcess>();
    process->start(copy, {QStringLiteral("300")});
    if (!process->waitForStarted())
        return nullptr;
    return process;
}

QStringList listingLines()
{
    // Split into whole lines, so that contains() on the list asks for an equal line and not for a
    // part of one.
    return ProcessTable::listing().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// Starts real children under names made up for the test, then asks ProcessTable to list, find or
// kill them and reads the effect back from QProcess. The detached start has no QProcess to ask, so
// there the child writes what it received to a file. Each test works in the temporary folder that
// init() makes, and the sleepers' executables are copied into it.
class ProcessesTest : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        // Qt Test calls init() before each test and each data row; the assignment also deletes the
        // previous folder with its contents.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void suffixIsEmpty() { QCOMPARE(executableSuffix(), QString()); }

    void listingShowsOwnChildren()
    {
        auto child = startSleeper(m_dir->path(), QStringLiteral("zx-listed-child"));
        QVERIFY(child);
        // Tried repeatedly, since the listing need not show the new program at once.
        QTRY_VERIFY(listingLines().contains(QStringLiteral("zx-listed-child")));
        QVERIFY(ProcessTable::isRunning(QStringLiteral("zx-listed-child")));
        // A mere prefix of a running name must not count as running.
        QVERIFY(!ProcessTable::isRunning(QStringLiteral("zx-listed")));
        // This test program is listed too, but never counts as running for its own searches.
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        QVERIFY(listingLines().contains(self));
        QVERIFY(!ProcessTable::isRunning(self));
        child->kill();
        child->waitForFinished();
    }

    void listingShowsArgv0WhenDifferent()
    {
        // python3 replaces itself by sleep with another argv[0].
        QProcess child;
        child.start(QStringLiteral("python3"),
                    {QStringLiteral("-c"),
                     QStringLiteral("import os; os.execv('/bin/sleep', ['/x/zx-argv0-name', '300'])")});
        QVERIFY(child.waitForStarted());
        // The executable's name comes first, then the last segment of argv[0]: /bin/sleep started
        // as /x/zx-argv0-name gives "sleep zx-argv0-name".
        QTRY_VERIFY(listingLines().contains(QStringLiteral("sleep zx-argv0-name")));
        // The name in argv[0] is enough to find the process. execv keeps the process id, so the
        // one killed is the child that QProcess started.
        QCOMPARE(ProcessTable::killByName(QStringLiteral("zx-argv0-name")), 1);
        QVERIFY(child.waitForFinished());
        // QProcess reports a child ended by a signal as CrashExit; a sleep that ran out would give
        // NormalExit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    }

    void killByExactNameOnly()
    {
        auto target = startSleeper(m_dir->path(), QStringLiteral("zx-victim"));
        auto longer = startSleeper(m_dir->path(), QStringLiteral("zx-victim-pro"));
        QVERIFY(target && longer);
        QTRY_VERIFY(ProcessTable::isRunning(QStringLiteral("zx-victim-pro")));
        // A prefix, another case and an empty name each match nothing. The result is the number of
        // processes killed, so all three must give 0.
        QCOMPARE(ProcessTable::killByName(QStringLiteral("zx-vict")), 0);
        QCOMPARE(ProcessTable::killByName(QStringLiteral("ZX-VICTIM")), 0);
        QCOMPARE(ProcessTable::killByName(QString()), 0);
        // "zx-victim" is also the beginning of "zx-victim-pro": a count of 1 and the longer one
        // still running show that the whole name was compared.
        QCOMPARE(ProcessTable::killByName(QStringLiteral("zx-victim")), 1);
        QVERIFY(target->waitForFinished());
        QCOMPARE(target->exitStatus(), QProcess::CrashExit);
        QCOMPARE(longer->state(), QProcess::Running);
        longer->kill();
        longer->waitForFinished();
    }

    void killByExecutableEndsOnlyThatProgramFile()
    {
        // Two programs of the same name in two folders: only the one at the given path ends.
        QTemporaryDir other;
        QVERIFY(other.isValid());
        auto cached = startSleeper(m_dir->path(), QStringLiteral("zx-app"));
        auto elsewhere = startSleeper(other.path(), QStringLiteral("zx-app"));
        QVERIFY(cached && elsewhere);
        QTRY_VERIFY(ProcessTable::isRunning(QStringLiteral("zx-app")));
        // A path in the same folder that no process runs from matches nothing.
        QCOMPARE(ProcessTable::killByExecutable(m_dir->filePath(QStringLiteral("zx-missing"))), 0);
        // Both sleepers are called zx-app, so a comparison by name would give 2 here.
        QCOMPARE(ProcessTable::killByExecutable(m_dir->filePath(QStringLiteral("zx-app"))), 1);
        QVERIFY(cached->waitForFinished());
        QCOMPARE(cached->exitStatus(), QProcess::CrashExit);
        QCOMPARE(elsewhere->state(), QProcess::Running);
        elsewhere->kill();
        elsewhere->waitForFinished();
    }

    void neverKillsItself()
    {
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        // The test program runs under exactly this name, so a match would end the test run itself.
        QCOMPARE(ProcessTable::killByName(self), 0);
    }

    void otherUsersProcessesUntouched()
    {
        // Switching to another user id takes root, so the test is skipped for ordinary users.
        if (getuid() != 0)
            QSKIP("needs root to start a process as another user");
        QProcess other;
        other.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                     QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                     QStringLiteral("import os; os.execv('/bin/sleep', ['zx-foreign', '300'])")});
        QVERIFY(other.waitForStarted());
        // Wait until the foreign process has really become the sleeper.
        const auto becameSleeper = [&other] {
            // The arguments in cmdline are separated by NUL bytes and argv[0] comes first.
            // setpriv, python3 and sleep replace one another in the same process, so the id stays
            // valid throughout.
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(other.processId()));
            return cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().startsWith("zx-foreign");
        };
        // Without this wait the checks below could pass just because the name had not appeared
        // yet.
        QTRY_VERIFY(becameSleeper());
        // Searches the whole text rather than single lines, so the name may not turn up even as
        // part of an entry.
        QVERIFY(!ProcessTable::listing().contains(QStringLiteral("zx-foreign")));
        QVERIFY(!ProcessTable::isRunning(QStringLiteral("zx-foreign")));
        QCOMPARE(ProcessTable::killByName(QStringLiteral("zx-foreign")), 0);
        QCOMPARE(other.state(), QProcess::Running);
        other.kill();
        other.waitForFinished();
    }

    void detachedChildSeesArgumentsEnvironmentFolderAndOwnSession_data()
    {
        QTest::addColumn<QString>("hubSocket");
        QTest::addColumn<QByteArray>("inheritedSocket");
        QTest::newRow("socket set") << QStringLiteral("/tmp/somewhere/ZORIX-hub") << QByteArray();
        QTest::newRow("socket not set") << QString() << QByteArray();
        // A hub started by the updater inherits the old hub's value: its own state decides.
        QTest::newRow("socket set, another inherited") << QStringLiteral("/run/mine/ZORIX-hub")
                                                        << QByteArray("/tmp/stale/ZORIX-hub");
        QTest::newRow("not listening, one inherited") << QString() << QByteArray("/tmp/stale/ZORIX-hub");
    }
    void detachedChildSeesArgumentsEnvironmentFolderAndOwnSession()
    {
        QFETCH(QString, hubSocket);
        QFETCH(QByteArray, inheritedSocket);
        // An empty column means that the variable is not set at all, which the script tells apart
        // from an empty value by printing <unset>.
        if (inheritedSocket.isEmpty())
            qunsetenv("ZORIX_HUB_SOCKET");
        else
            qputenv("ZORIX_HUB_SOCKET", inheritedSocket);
        // The script writes to record.part and renames it at the end, so once this file exists it
        // is complete.
        const QString record = m_dir->filePath(QStringLiteral("record"));
        // The program under test is a small shell script; the hub itself never goes through a shell.
        const QString script = QStringLiteral(
            "out=\"$1\"; shift\n"
            "{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
            "  printf 'socket:%s\\n' \"${ZORIX_HUB_SOCKET-<unset>}\"\n"
            "  printf 'inherited:%s\\n' \"$ZX_INHERITED\"\n"
            "  printf 'cwd:%s\\n' \"$(pwd -P)\"\n"
            "  printf 'sid:%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
            "} > \"$out.part\" && mv \"$out.part\" \"$out\"\n");
        // A space, an empty string, shell characters and non-ASCII text must each arrive as one
        // unchanged argument. The empty one still gives a line, "arg:", so SkipEmptyParts below
        // does not drop it.
        const QStringList arguments{QStringLiteral("title"), QStringLiteral("two words"), QString(),
                                    QStringLiteral("x;y $(z) `w` \"q\""), QStringLiteral("末尾")};
        const QString previousFolder = QDir::currentPath();
        // The child takes over the current folder, so the test enters its own folder first and
        // goes back after the start.
        QVERIFY(QDir::setCurrent(m_dir->path()));
        qputenv("ZX_INHERITED", "from-the-hub");
        setHubSocketForChildren(hubSocket);
        // After sh -c and the script, the next word becomes $0 and the record's path $1. The
        // script shifts that path off, which leaves the arguments under test as "$@".
        const bool started = startDetachedProcess(QStringLiteral("/bin/sh"),
                                                  QStringList{QStringLiteral("-c"), script, QStringLiteral("sh"), record}
                                                      + arguments);
        // The socket state, its variable and the folder are put back before the result is checked,
        // because a failing QVERIFY returns at once and would carry them into the next row.
        setHubSocketForChildren(QString());
        qunsetenv("ZORIX_HUB_SOCKET");
        QDir::setCurrent(previousFolder);
        QVERIFY(started);
        // The detached child cannot be waited for through a QProcess, so the appearance of its
        // record is the sign that it has run.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);

        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList expected;
        for (const QString &argument : arguments)
            expected << QStringLiteral("arg:") + argument;
        // An inherited value must never show: the line holds the hub's own socket or <unset>. pwd
        // -P resolves links, hence the canonical path for the folder.
        expected << QStringLiteral("socket:") + (hubSocket.isEmpty() ? QStringLiteral("<unset>") : hubSocket)
                 << QStringLiteral("inherited:from-the-hub")
                 << QStringLiteral("cwd:") + QDir(m_dir->path()).canonicalPath();
        QCOMPARE(lines.mid(0, expected.size()), expected);
        // Five arguments and three fixed lines make eight expected lines; the ninth is the session
        // id, whose value is not known beforehand.
        QCOMPARE(lines.size(), expected.size() + 1);
        // The sixth field of /proc/<pid>/stat is the session id, and mid(4) drops the "sid:"
        // before it.
        const pid_t childSession = lines.last().mid(4).toInt();
        QVERIFY(childSession > 0);
        QVERIFY2(childSession != getsid(0), "the child must run in a session of its own");
    }

    void detachedStartOfMissingProgramFails()
    {
        // The failure to run the program has to reach the caller as false, not stay hidden in the
        // child.
        QVERIFY(!startDetachedProcess(m_dir->filePath(QStringLiteral("no-such-program")), {}));
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(ProcessesTest)
#include "tst_processes.moc"
