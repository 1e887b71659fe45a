/*
 * Walks /proc, keeps the processes whose real and effective user is the current one, and reads two
 * names for each, from its exe link and from argv[0]. The listing, the search by name and both
 * kills share this walk and differ only in what they do with each process found. The kills test a
 * process twice, on the names from the walk and again just before the signal, because it may have
 * ended in between.
 */
#include "ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ProcessNames {
    QByteArray executablePath; // /proc/PID/exe without " (deleted)", empty when unreadable
    QString executable; // file name of /proc/PID/exe, empty when unreadable
    QString argv0;      // file name of argv[0], empty when there is none
};

QByteArray withoutDeletedMark(QByteArray path)
{
    // A running program whose file was replaced or removed reads back as "path (deleted)".
    static const QByteArray deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

QString fileNameOf(QByteArray path)
{
    path = withoutDeletedMark(path);
    const int slash = path.lastIndexOf('/');
    return QFile::decodeName(slash >= 0 ? path.mid(slash + 1) : path);
}

// Real and effective user of the process both ours.
bool ownedByCurrentUser(const QString &procDir)
{
    QFile status(procDir + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = status.read(8192);
    const int at = text.indexOf("\nUid:");
    if (at < 0)
        return false;
    const int end = text.indexOf('\n', at + 1);
    // The match starts at the newline before "Uid:", so at + 5 is the first byte after the colon.
    // The line gives the real id first and the effective id second; simplified() turns its tabs
    // into single spaces for the split.
    const QList<QByteArray> ids = text.mid(at + 5, end < 0 ? -1 : end - at - 5).simplified().split(' ');
    if (ids.size() < 2)
        return false;
    const QByteArray me = QByteArray::number(uint(getuid()));
    return ids.at(0) == me && ids.at(1) == me;
}

ProcessNames namesOf(const QString &procDir)
{
    ProcessNames names;
    char target[4096];
    const QByteArray exeLink = QFile::encodeName(procDir + QStringLiteral("/exe"));
    const ssize_t length = readlink(exeLink.constData(), target, sizeof target);
    // readlink() adds no terminator and cuts a long path without an error, so a result that fills
    // the buffer may be incomplete and counts as unreadable.
    if (length > 0 && size_t(length) < sizeof target) {
        names.executablePath = withoutDeletedMark(QByteArray(target, int(length)));
        names.executable = fileNameOf(names.executablePath);
    }
    QFile cmdline(procDir + QStringLiteral("/cmdline"));
    if (cmdline.open(QIODevice::ReadOnly)) {
        const QByteArray args = cmdline.read(4096);
        // The kernel separates the arguments with zero bytes, so argv[0] ends at the first one.
        names.argv0 = fileNameOf(args.left(args.indexOf('\0')));
    }
    return names;
}

template<typename Visit>
void forEachOwnProcess(Visit visit)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        // /proc also holds folders that are no processes, such as "sys"; their names do not
        // convert to a number.
        if (!numeric || pid <= 0)
            continue;
        const QString procDir = QStringLiteral("/proc/") + entry;
        // A process that ended since the folder was listed has no status file to open and is
        // skipped here too.
        if (!ownedByCurrentUser(procDir))
            continue;
        const ProcessNames names = namesOf(procDir);
        if (names.executable.isEmpty() && names.argv0.isEmpty())
            continue; // kernel threads and processes that ended meanwhile
        visit(pid, procDir, names);
    }
}

bool hasName(const ProcessNames &names, const QString &name)
{
    // An empty name must match nothing, or it would hit processes whose exe link is unreadable or
    // whose argv[0] is missing.
    return !name.isEmpty() && (names.executable == name || names.argv0 == name);
}

// Signals through a process descriptor taken before the last ownership and name check, so that a
// process id reused in between is never hit; falls back to kill() where descriptors are missing.
template<typename Matches>
bool killVerified(pid_t pid, const QString &procDir, Matches matches)
{
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    // The descriptor stays bound to the process that has the id now. Checking the names only after
    // opening it means that a process passing the check and then ending makes the signal fail,
    // instead of passing it on to the next owner of the id.
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        bool sent = false;
        if (ownedByCurrentUser(procDir) && matches(namesOf(procDir)))
            sent = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
        close(pidfd);
        return sent;
    }
#endif
    Q_UNUSED(procDir)
    Q_UNUSED(matches)
    return ::kill(pid, SIGKILL) == 0;
}

} // namespace

QString ProcessTable::listing()
{
    QString text;
    forEachOwnProcess([&text](pid_t, const QString &, const ProcessNames &names) {
        const QString &first = names.executable.isEmpty() ? names.argv0 : names.executable;
        text += first;
        // A program python3 started with argv[0] "/opt/tool" gives the line "python3 tool";
        // started as "python3" it gives just "python3".
        if (!names.argv0.isEmpty() && names.argv0 != first)
            text += QLatin1Char(' ') + names.argv0;
        text += QLatin1Char('\n');
    });
    return text;
}

int ProcessTable::killByName(const QString &name)
{
    const pid_t self = getpid();
    int signalled = 0;
    forEachOwnProcess([&](pid_t pid, const QString &procDir, const ProcessNames &names) {
        const auto matches = [&name](const ProcessNames &found) { return hasName(found, name); };
        if (pid != self && matches(names) && killVerified(pid, procDir, matches))
            ++signalled;
    });
    return signalled;
}

int ProcessTable::killByExecutable(const QString &executablePath)
{
    const QString canonical = QFileInfo(executablePath).canonicalFilePath();
    // The exe link holds a path with symbolic links resolved, so the wanted path is resolved as
    // well. That fails once the file is gone; the absolute path then still finds a program running
    // from the removed file.
    const QByteArray wanted = QFile::encodeName(canonical.isEmpty() ? QFileInfo(executablePath).absoluteFilePath()
                                                                    : canonical);
    const pid_t self = getpid();
    int signalled = 0;
    forEachOwnProcess([&](pid_t pid, const QString &procDir, const ProcessNames &names) {
        const auto matches = [&wanted](const ProcessNames &found) { return found.executablePath == wanted; };
        if (pid != self && matches(names) && killVerified(pid, procDir, matches))
            ++signalled;
    });
    return signalled;
}

bool ProcessTable::isRunning(const QString &name)
{
    const pid_t self = getpid();
    bool found = false;
    forEachOwnProcess([&](pid_t pid, const QString &, const ProcessNames &names) {
        // The walk cannot be stopped early, so a match is carried through the remaining processes.
        found = found || (pid != self && hasName(names, name));
    });
    return found;
}
