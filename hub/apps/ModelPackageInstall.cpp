/*
 * Takes a downloaded package through its checks, a staging folder and the move into the cache
 * folder, and reports a single outcome. fileMd5WithProgress hashes the package first and the
 * installed executable last, each filling its own slice of the progress value, with the unpack
 * filling the slice between them. The progress pointer may be null; the work then runs unreported.
 */
#include "ModelPackageInstall.h"

#include "ArchiveExtractor.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 Md5BlockBytes = 256 * 1024;
// Shares of the progress: the package MD5, then the unpack, then the executable's MD5.
constexpr int PackageMd5End = 30;
constexpr int UnpackEnd = 95;

void setProgress(const WorkProgress &progress, int value)
{
    if (progress)
        progress->store(value);
}

ModelPackageOutcome outcome(ModelPackageOutcome::Kind kind, const QString &error = QString())
{
    ModelPackageOutcome result;
    result.kind = kind;
    result.error = error;
    return result;
}

} // namespace

QString fileMd5WithProgress(const QString &path, const WorkProgress &progress, int from, int to)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const qint64 size = file.size();
        qint64 done = 0;
        QByteArray block(int(Md5BlockBytes), Qt::Uninitialized);
        for (;;) {
            const qint64 got = file.read(block.data(), Md5BlockBytes);
            if (got <= 0)
                break;
            hash.addData(block.constData(), int(got));
            done += got;
            // Half of a file hashed in the range 0 to 30 shows 15. The size test avoids a division
            // by zero, and qMin keeps the value within the range if the file grows meanwhile.
            if (size > 0)
                setProgress(progress, from + int(qMin(done, size) * (to - from) / size));
        }
    }
    // Set even when the file could not be opened, so the slice always ends full.
    setProgress(progress, to);
    return QString::fromLatin1(hash.result().toHex());
}

ModelPackageOutcome installModelPackage(const ModelPackageJob &job, const WorkProgress &progress)
{
    setProgress(progress, 0);
    if (!QFileInfo(job.packagePath).isFile())
        return outcome(ModelPackageOutcome::PackageMissing);
    // The digest is lowercase hex and the comparison is case-sensitive, so expectedMd5 must be
    // lowercase too.
    if (!job.expectedMd5.isEmpty()
        && fileMd5WithProgress(job.packagePath, progress, 0, PackageMd5End) != job.expectedMd5)
        return outcome(ModelPackageOutcome::Md5Mismatch);

    QString staging;
    // Unpack percentages are scaled into 30 to 95: 50 percent gives 30 + 50 * 65 / 100 = 62.
    const ArchiveExtractor::Result unpacked = ArchiveExtractor::unpackToStaging(
        job.packagePath, job.cacheDir, &staging, {},
        [&progress](int percent) { setProgress(progress, PackageMd5End + percent * (UnpackEnd - PackageMd5End) / 100); });
    if (!unpacked.ok)
        return outcome(ModelPackageOutcome::Refused, unpacked.error);
    // A package without the model's executable would be fetched again on every entry: refused.
    const QFileInfo staged(staging + QLatin1Char('/') + job.executableName);
    // isFile follows symbolic links, so a link needs its own test. An empty name would otherwise
    // point at the staging folder itself.
    if (job.executableName.isEmpty() || !staged.isFile() || staged.isSymLink()) {
        ArchiveExtractor::discardStaging(staging);
        return outcome(ModelPackageOutcome::Refused, QStringLiteral("the package holds no ") + job.executableName);
    }
    // Packages made on Windows carry no file modes: the application must be startable anyway.
    QFile::setPermissions(staged.filePath(), staged.permissions() | QFileDevice::ExeOwner | QFileDevice::ReadOwner);

    const QString moveError = ArchiveExtractor::moveIntoPlace(staging, job.executableName);
    if (!moveError.isEmpty())
        return outcome(ModelPackageOutcome::Refused, moveError);

    ModelPackageOutcome result = outcome(ModelPackageOutcome::Installed);
    // Hashed at its final place, after the move, so the digest describes the file now in the cache
    // folder.
    result.exeMd5 = fileMd5WithProgress(job.cacheDir + job.executableName, progress, UnpackEnd, 100);
    return result;
}
