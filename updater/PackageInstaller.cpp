/*
 * Installs in an order that puts every check before the first change to the hub's folder entries
 * it replaces: the folder is tested, the package unpacked to staging, its executable verified, and
 * only then are files moved into place. Each refusal carries its own outcome, from which
 * MainWindow picks the text it shows.
 */
#include "PackageInstaller.h"

#include "ArchiveExtractor.h"
#include "ExecutableSuffix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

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
    // Creating and renaming entries in a folder takes both write and search permission on it.
    if (!QFileInfo(hubFolder).isDir() || access(QFile::encodeName(hubFolder).constData(), W_OK | X_OK) != 0)
        return failure(FolderNotWritable, QStringLiteral("the folder %1 is not writable").arg(hubFolder));

    QString staging;
    const ArchiveExtractor::Result unpacked = ArchiveExtractor::unpackToStaging(packagePath, hubFolder, &staging);
    if (!unpacked.ok)
        return failure(PackageRefused, unpacked.error);

    const QString executableName = productName + executableSuffix();
    const QFileInfo newHub(staging + QLatin1Char('/') + executableName);
    // A slash in the name would let the path leave the package's top level. isFile() follows
    // symbolic links, so a link is refused separately.
    if (productName.isEmpty() || productName.contains(QLatin1Char('/')) || !newHub.isFile() || newHub.isSymLink()) {
        ArchiveExtractor::discardStaging(staging);
        return failure(NoHubExecutable, QStringLiteral("the package holds no %1").arg(executableName));
    }
    // Set while still in staging, so the hub is already executable when it arrives in place.
    QFile::setPermissions(newHub.filePath(), newHub.permissions() | QFile::ExeOwner | QFile::ReadOwner);

    // The hub's executable is swapped last, by one rename over the old one: a runnable hub is in
    // place at every moment, and the journal completes a move cut short at the next start.
    const QString moveError = ArchiveExtractor::moveIntoPlace(staging, executableName);
    // An empty string means the move succeeded.
    if (!moveError.isEmpty())
        return failure(ReplaceFailed, moveError);

    Result result;
    result.outcome = Installed;
    result.executable = hubFolder + QLatin1Char('/') + executableName;
    return result;
}
