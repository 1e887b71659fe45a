// Feeds arbitrary bytes as a package to the safe archive extractor, and checks after every run
// that nothing landed outside the target and that, once an install is settled, no staging or
// set-aside folder and no journal was left behind.

#include "ArchiveExtractor.h"
#include "FuzzScratch.h"
#include "InstallTransaction.h"

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct FuzzFolders {
    QString root;
    QString archive;
    QString target;
};

const FuzzFolders &folders()
{
    static const FuzzFolders made = [] {
        FuzzFolders f;
        f.root = fuzzScratchFolder("fuzz-extract");
        f.archive = f.root + QStringLiteral("/input.pkg");
        f.target = f.root + QStringLiteral("/target");
        return f;
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzFolders &f = folders();
    {
        QFile input(f.archive);
        if (!input.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        input.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    ArchiveExtractor::Limits limits;
    limits.maxTotalBytes = 16 << 20;
    limits.maxEntries = 2000;
    const ArchiveExtractor::Result result = ArchiveExtractor::extractInto(f.archive, f.target, limits);
    // A finished install keeps its journal and set-aside copies until it is settled.
    if (result.ok && !InstallTransaction::settle(f.target))
        abort();

    // Only the input and the target may exist in the root; the target holds no work folders, no
    // journal and, after a refusal, nothing at all.
    const QStringList rootEntries = QDir(f.root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                           | QDir::NoDotAndDotDot);
    if (rootEntries != QStringList{QStringLiteral("input.pkg"), QStringLiteral("target")})
        abort();
    const QStringList targetEntries = QDir(f.target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                               | QDir::NoDotAndDotDot);
    for (const QString &name : targetEntries) {
        if (!result.ok || name.startsWith(QLatin1String(".unpack-")) || name.startsWith(QLatin1String(".replaced-"))
            || name == QLatin1String(InstallTransaction::JournalName))
            abort();
    }
    QDir(f.target).removeRecursively();
    return 0;
}
