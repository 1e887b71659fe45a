#include "TlsTrust.h"

#include <QDebug>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

namespace {

// The system's trusted CAs. The distribution's bundle file is read in one go; walking the certificate
// folder (what the toolkit does) resolves thousands of links and costs a fifth of a second.
QList<QSslCertificate> systemCas()
{
    static const char *const bundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};
    for (const char *bundle : bundles) {
        const QString path = QLatin1String(bundle);
        if (!QFileInfo(path).isFile())
            continue;
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
        if (!certificates.isEmpty())
            return certificates;
    }
    return QSslConfiguration::systemCaCertificates();
}

} // namespace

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
        trusted = systemCas();
        systemCasListed = true;
    }
    configuration.setCaCertificates(trusted + extra);
    QSslConfiguration::setDefaultConfiguration(configuration);
}
