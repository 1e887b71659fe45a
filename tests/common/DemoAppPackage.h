#pragma once
// A model application package (zip) holding the demo application under a model's executable name.

#include "common/FileBytes.h"

#include <QProcess>
#include <QString>
#include <QStringList>

// Writes the package to zipPath and returns its bytes; empty when it could not be made.
inline QByteArray demoAppPackage(const QString &zipPath, const QString &executableName)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, zipfile\n"
                                 "info = zipfile.ZipInfo(sys.argv[2], date_time=(2026, 1, 1, 0, 0, 0))\n"
                                 "info.external_attr = 0o100755 << 16\n"
                                 "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                 "    z.writestr(info, open(sys.argv[3], 'rb').read())\n"),
                  zipPath, executableName, QStringLiteral(ZORIX_BIN_DIR "/demo-app")});
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return QByteArray();
    return fileBytes(zipPath);
}
