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
        if (!hubSocketForChildren.isEmpty())
            environment.insert(QStringLiteral("ZORIX_HUB_SOCKET"), hubSocketForChildren);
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
