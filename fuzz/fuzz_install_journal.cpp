// Feeds arbitrary bytes as the journal of an install cut short to the recovery, in a folder that
// holds a link to a sibling folder, and checks after every run that the sibling was not touched.

#include "FuzzScratch.h"
#include "InstallTransaction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

struct FuzzFolders {
    QString root;
    QString target;
    QString outside;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        abort();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const FuzzFolders &folders()
{
    static const FuzzFolders made = [] {
        FuzzFolders f;
        f.root = fuzzScratchFolder("fuzz-journal");
        f.target = f.root + QStringLiteral("/target");
        f.outside = f.root + QStringLiteral("/outside");
        writeFile(f.outside + QStringLiteral("/victim"), "victim");
        return f;
    }();
    return made;
}

// An install of bin/app and added.txt cut short after its journal, with a link to the sibling.
void makeTarget(const FuzzFolders &f)
{
    QDir(f.target).removeRecursively();
    writeFile(f.target + QStringLiteral("/bin/app"), "old");
    writeFile(f.target + QStringLiteral("/.unpack-aaaaaa/bin/app"), "new");
    writeFile(f.target + QStringLiteral("/.unpack-aaaaaa/added.txt"), "added");
    writeFile(f.target + QStringLiteral("/.unpack-aaaaaa/evil/victim"), "evil");
    QDir().mkpath(f.target + QStringLiteral("/.replaced-aaaaaa/evil"));
    if (::symlink("../outside", QFile::encodeName(f.target + QStringLiteral("/evil")).constData()) != 0
        || ::symlink("../../outside/victim",
                     QFile::encodeName(f.target + QStringLiteral("/.replaced-aaaaaa/victim")).constData())
               != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzFolders &f = folders();
    makeTarget(f);
    writeFile(f.target + QLatin1Char('/') + QLatin1String(InstallTransaction::JournalName),
              QByteArray(reinterpret_cast<const char *>(data), int(size)));
    InstallTransaction::recover(f.target);

    const QStringList outside = QDir(f.outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                          | QDir::NoDotAndDotDot);
    if (outside != QStringList{QStringLiteral("victim")} || readFile(f.outside + QStringLiteral("/victim")) != "victim")
        abort();
    return 0;
}
