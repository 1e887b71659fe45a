#include "TlsTrust.h"

#include <QDebug>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <mutex>

void TlsTrust::ensureApplied()
{
    static std::once_flag applied;
    std::call_once(applied, [] {
        const QString caFile = qEnvironmentVariable("ZORIX_CA_FILE");
        if (caFile.isEmpty())
            return;
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (extra.isEmpty()) {
            qDebug() << "No CA certificate in" << caFile;
            return;
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
        QSslConfiguration::setDefaultConfiguration(configuration);
    });
}
