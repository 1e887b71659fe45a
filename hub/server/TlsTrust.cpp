#include "TlsTrust.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QSslConfiguration>
#include <QStringList>

void TlsTrust::ensureApplied()
{
    static QMutex mutex;
    static QStringList appliedFiles;

    const QString caFile = qEnvironmentVariable("ZORIX_CA_FILE");
    QMutexLocker lock(&mutex);
    if (caFile.isEmpty() || appliedFiles.contains(caFile))
        return;
    appliedFiles << caFile;
    // Adding from a file keeps the system's store, which is read on demand during the handshake;
    // setting an explicit list instead would replace that store and cost a parse of every system
    // certificate up front.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!configuration.addCaCertificates(caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString)) {
        qDebug() << "No CA certificate in" << caFile;
        return;
    }
    QSslConfiguration::setDefaultConfiguration(configuration);
}
