#pragma once
// The current user's processes from /proc: the listing text that the launcher searches, and the
// kill of processes by exact executable name. Other users' processes are never listed or touched.

#include <QString>
#include <QStringList>

class ProcessTable
{
public:
    // One line per process of the current user: the file name of its executable (/proc/PID/exe)
    // and, when different, a space and the file name of its argv[0].
    static QString listing();

    // Sends SIGKILL to the current user's processes (never this process) whose executable file
    // name or argv[0] file name equals name exactly; returns how many were signalled.
    static int killByName(const QString &name);

    // Sends SIGKILL to the current user's processes (never this process) that run the program file
    // at executablePath (their /proc/PID/exe, also when that file was replaced since); returns
    // how many were signalled.
    static int killByExecutable(const QString &executablePath);

    // Whether a process of the current user (other than this one) has this exact name.
    static bool isRunning(const QString &name);
};
