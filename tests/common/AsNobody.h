#pragma once
// Runs a check in a forked child as the ordinary user nobody (root would open everything), with the
// child's debug lines caught, and hands its verdict back to the test.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

// check gets the debug lines the child has caught so far (they grow while it runs).
inline bool holdsAsNobody(const std::function<bool(const QByteArray &debugLines)> &check)
{
    int result[2];
    if (::pipe(result) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        static QByteArray lines;
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines += text.toUtf8() + '\n';
        });
        const bool ordinary = ::geteuid() != 0
                              || (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0
                                  && ::setresuid(65534, 65534, 65534) == 0);
        const char verdict = ordinary && check(lines) ? '1' : '0';
        ::_exit(::write(result[1], &verdict, 1) == 1 ? 0 : 1);
    }
    ::close(result[1]);
    char verdict = 0;
    const bool answered = ::read(result[0], &verdict, 1) == 1;
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answered && verdict == '1';
}
