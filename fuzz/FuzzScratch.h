#pragma once
// The scratch folder of one fuzz target: made once under the temporary folder, removed at exit.

#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>

// prefix names the folder ("fuzz-extract" gives $TMPDIR/fuzz-extract-XXXXXX).
inline const QString &fuzzScratchFolder(const char *prefix)
{
    static const QString root = [prefix] {
        QByteArray pattern = QFile::encodeName(QDir::tempPath()) + '/' + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            abort();
        return QFile::decodeName(pattern);
    }();
    // Registered once the folder's name is complete, so it runs before that name is destroyed.
    static const bool removedAtExit = std::atexit([] {
        if (root.startsWith(QDir::tempPath() + QStringLiteral("/fuzz-")))
            QDir(root).removeRecursively();
    }) == 0;
    Q_UNUSED(removedAtExit)
    return root;
}
