#include "PackageInstaller.h"

#include "ArchiveExtractor.h"
#include "ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

struct Move {
    QString name;
    bool backedUp = false;
    bool placed = false;
};

bool renamePath(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

void removePath(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

bool pathPresent(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString makeBackupFolder(const QString &hubFolder)
{
    QByteArray pattern = QFile::encodeName(hubFolder + QStringLiteral("/.zorix-previous-XXXXXX"));
    if (!mkdtemp(pattern.data()))
        return QString();
    return QFile::decodeName(pattern);
}

PackageInstaller::Result failure(PackageInstaller::Outcome outcome, const QString &error)
{
    PackageInstaller::Result result;
    result.outcome = outcome;
    result.error = error;
    return result;
}

} // namespace

PackageInstaller::Result PackageInstaller::install(const QString &packagePath, const QString &hubPath,
                                                   const QString &productName)
{
    const QString hubFolder = QFileInfo(hubPath).absolutePath();
    if (!QFileInfo(hubFolder).isDir() || access(QFile::encodeName(hubFolder).constData(), W_OK | X_OK) != 0)
        return failure(FolderNotWritable, QStringLiteral("the folder %1 is not writable").arg(hubFolder));

    QString staging;
    const ArchiveExtractor::Result unpacked = ArchiveExtractor::unpackToStaging(packagePath, hubFolder, &staging);
    if (!unpacked.ok)
        return failure(PackageRefused, unpacked.error);

    const QString executableName = productName + executableSuffix();
    const QFileInfo newHub(staging + QLatin1Char('/') + executableName);
    if (productName.isEmpty() || productName.contains(QLatin1Char('/')) || !newHub.isFile() || newHub.isSymLink()) {
        QDir(staging).removeRecursively();
        return failure(NoHubExecutable, QStringLiteral("the package holds no %1").arg(executableName));
    }
    QFile::setPermissions(newHub.filePath(), newHub.permissions() | QFile::ExeOwner | QFile::ReadOwner);

    const QString backup = makeBackupFolder(hubFolder);
    if (backup.isEmpty()) {
        QDir(staging).removeRecursively();
        return failure(ReplaceFailed, QStringLiteral("no room for the previous files"));
    }

    const QStringList names =
        QDir(staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QList<Move> moves;
    bool replaced = true;
    for (const QString &name : names) {
        const QString target = hubFolder + QLatin1Char('/') + name;
        Move move{name};
        if (pathPresent(target)) {
            move.backedUp = renamePath(target, backup + QLatin1Char('/') + name);
            if (!move.backedUp) {
                replaced = false;
                break;
            }
        }
        moves << move;
        moves.last().placed = renamePath(staging + QLatin1Char('/') + name, target);
        if (!moves.last().placed) {
            replaced = false;
            break;
        }
    }

    if (!replaced) {
        // Put every old file back where it was.
        for (auto move = moves.crbegin(); move != moves.crend(); ++move) {
            const QString target = hubFolder + QLatin1Char('/') + move->name;
            if (move->placed)
                removePath(target);
            if (move->backedUp)
                renamePath(backup + QLatin1Char('/') + move->name, target);
        }
    }
    QDir(staging).removeRecursively();
    if (!replaced) {
        // Only an emptied backup goes: an old file that could not be put back stays in it.
        QDir().rmdir(backup);
        return failure(ReplaceFailed, QStringLiteral("the hub's files could not be replaced"));
    }
    QDir(backup).removeRecursively();

    Result result;
    result.outcome = Installed;
    result.executable = hubFolder + QLatin1Char('/') + executableName;
    return result;
}
