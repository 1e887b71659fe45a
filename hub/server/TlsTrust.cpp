#include "TlsTrust.h"

#include <QDebug>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslConfiguration>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

void TlsTrust::ensureApplied()
{
    static QMutex mutex;
    static QStringList appliedFiles;
    static bool proxiesOff = false;

    const QString caFile = qEnvironmentVariable("ZORIX_CA_FILE");
    QMutexLocker lock(&mutex);
    if (!proxiesOff) {
        proxiesOff = true;
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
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

void TlsTrust::addToTlsContext(void *sslContext)
{
    auto *context = static_cast<SSL_CTX *>(sslContext);
    // The system's store where OpenSSL finds it (SSL_CERT_FILE and SSL_CERT_DIR may move it).
    SSL_CTX_set_default_verify_paths(context);
    const QByteArray caFile = QFile::encodeName(qEnvironmentVariable("ZORIX_CA_FILE"));
    if (!caFile.isEmpty()) {
        if (BIO *pem = BIO_new_file(caFile.constData(), "r")) {
            X509_STORE *store = SSL_CTX_get_cert_store(context);
            // Certificates carry no pass phrase: never ask for one.
            pem_password_cb *noPassPhrase = [](char *, int, int, void *) { return 0; };
            while (X509 *certificate = PEM_read_bio_X509(pem, nullptr, noPassPhrase, nullptr)) {
                X509_STORE_add_cert(store, certificate);
                X509_free(certificate);
            }
            BIO_free(pem);
        }
    }
    // The end of the file is reported as an error; nothing of it may reach curl's error reports.
    ERR_clear_error();
}
