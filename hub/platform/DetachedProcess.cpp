#include "DetachedProcess.h"

#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>

namespace {
QMutex hubSocketMutex;
QString hubSocketForChildren;
} // namespace

void setHubSocketForChildren(const QString &fullServerName)
{
    QMutexLocker lock(&hubSocketMutex);
    hubSocketForChildren = fullServerName;
}

bool startDetachedProcess(const QString &program, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    {
        QMutexLocker lock(&hubSocketMutex);
        // Set from this hub's own socket: a value inherited from whoever started the hub (the
        // updater passes on the old hub's) is never passed on.
        if (!hubSocketForChildren.isEmpty())
            environment.insert(QStringLiteral("ZORIX_HUB_SOCKET"), hubSocketForChildren);
        else
            environment.remove(QStringLiteral("ZORIX_HUB_SOCKET"));
    }
    // The program is executed directly (no shell); the detached start forks twice and calls
    // setsid() in between, so the child runs in a session of its own and outlives the hub.
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QDir::currentPath());
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}
