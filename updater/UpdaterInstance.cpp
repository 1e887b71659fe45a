#include "UpdaterInstance.h"

#include "RuntimeFolder.h"

#include <QDir>

UpdaterInstance::UpdaterInstance()
    : lockFile(lockFilePath())
{
    // Only a lock whose process is gone is stale, however long an updater runs.
    lockFile.setStaleLockTime(0);
}

bool UpdaterInstance::acquire()
{
    return !lockFilePath().isEmpty() && lockFile.tryLock(0);
}

QString UpdaterInstance::lockFilePath()
{
    const QString runtime = RuntimeFolder::path();
    return runtime.isEmpty() ? QString() : QDir(runtime).filePath(QStringLiteral("UpgradeSoftware.lock"));
}
