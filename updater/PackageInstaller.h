#pragma once
// Replaces the hub's files by a downloaded package: the package is unpacked beside the hub first,
// then its files are moved in one by one under a journal (nothing else in the folder changes);
// the old files are kept until the install ends and are put back when any step fails, so a failed
// install leaves the working hub as it was.

#include <QString>

class PackageInstaller
{
public:
    enum Outcome { Installed, FolderNotWritable, PackageRefused, NoHubExecutable, ReplaceFailed };

    struct Result {
        Outcome outcome = PackageRefused;
        QString error;      // why it failed, for the debug log
        QString executable; // the new hub's executable when installed
        bool ok() const { return outcome == Installed; }
    };

    // hubPath is the running hub's executable; its folder receives the package's files. The package
    // must hold productName + the executable suffix at its top level.
    static Result install(const QString &packagePath, const QString &hubPath, const QString &productName);
};
