/*
 * Lets one copy of the program run at a time by holding a lock file, and supplies the notice for a
 * second start in the user's language.
 */
#include "instancelock.h"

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
    // Resolving links gives one lock path however the temp folder is spelled; a folder that does
    // not exist resolves to empty and falls back to the plain path.
    const QString tempFolder = QFileInfo(QDir::tempPath()).canonicalFilePath();
    return QDir(tempFolder.isEmpty() ? QDir::tempPath() : tempFolder).filePath(QStringLiteral("ZORIX.lock"));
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
