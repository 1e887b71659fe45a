#include "TlsTrust.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

void TlsTrust::ensureApplied()
{
    static QMutex mutex;
    static QStringList appliedFiles;
    static bool systemCasListed = false;

    const QString caFile = qEnvironmentVariable("ZORIX_CA_FILE");
    QMutexLocker lock(&mutex);
    if (caFile.isEmpty() || appliedFiles.contains(caFile))
        return;
    appliedFiles << caFile;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
    if (extra.isEmpty()) {
        qDebug() << "No CA certificate in" << caFile;
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> trusted = configuration.caCertificates();
    if (!systemCasListed) {
        // An explicit list replaces the on-demand system store, so the system CAs go in first.
        trusted = QSslConfiguration::systemCaCertificates();
        systemCasListed = true;
    }
    configuration.setCaCertificates(trusted + extra);
    QSslConfiguration::setDefaultConfiguration(configuration);
}
