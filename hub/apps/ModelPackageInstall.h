#pragma once
// Checks and installs one model's downloaded package, off the GUI thread: the package's MD5
// against the catalogue, the unpack into a staging folder, the check that it holds the model's
// executable, and only then the move into the cache folder (which replaces the old application
// file by file). A package refused at any step leaves the installed application as it was.

#include <QString>

#include <atomic>
#include <memory>

struct ModelPackageJob
{
    QString packagePath;
    QString cacheDir;       // ends with "/"
    QString executableName; // the model's application, relative to cacheDir
    QString expectedMd5;    // the catalogue's "fileMd5"; empty: not checked
};

struct ModelPackageOutcome
{
    enum Kind { Installed, PackageMissing, Md5Mismatch, Refused };
    Kind kind = Refused;
    QString error;  // why it was refused, for the debug log
    QString exeMd5; // MD5 of the installed executable
};

// Share of the work done, 0..100, written by the worker and read by the window.
using WorkProgress = std::shared_ptr<std::atomic<int>>;

ModelPackageOutcome installModelPackage(const ModelPackageJob &job, const WorkProgress &progress);

// Lowercase hex MD5 of a file, with the share read so far in progress (from..to).
QString fileMd5WithProgress(const QString &path, const WorkProgress &progress, int from, int to);
