#include "instancelock.h"

#include "RuntimeFolder.h"

#include <QDir>
#include <QFileInfo>

InstanceLock::InstanceLock()
    : lockFile(lockFilePath())
{
    lockFile.setStaleLockTime(StaleLockMs);
}

bool InstanceLock::acquire()
{
    return lockFile.tryLock(WaitMs);
}

QString InstanceLock::lockFilePath()
{
    // In the user's private runtime folder: a lock file another user creates in the shared
    // temporary folder never stops the hub. Without such a folder the lock cannot be taken.
    const QString runtime = RuntimeFolder::path();
    return runtime.isEmpty() ? QString() : QDir(runtime).filePath(QStringLiteral("ZORIX.lock"));
}

AlreadyRunningText alreadyRunningText(int languageId)
{
    switch (languageId) {
    case 2:
        return {QStringLiteral("提示"), QStringLiteral("应用运行中，请勿重复打开!")};
    case 3:
        return {QStringLiteral("ヒント"), QStringLiteral("アプリケーション実行中、繰り返し開かないでください")};
    default:
        return {QStringLiteral("Tip"), QStringLiteral("Program hasbeen running!")};
    }
}
