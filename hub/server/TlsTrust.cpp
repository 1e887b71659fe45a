#include "TlsTrust.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslCertificate>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

namespace {

QByteArray environmentPath(const char *name)
{
    return qgetenv(name);
}

// Every certificate of a PEM file, or of every file of a folder.
QList<QSslCertificate> certificatesOf(const QByteArray &file, const QByteArray &dir)
{
    QList<QSslCertificate> found;
    if (!file.isEmpty())
        found += QSslCertificate::fromPath(QFile::decodeName(file), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (!dir.isEmpty()) {
        const QDir folder(QFile::decodeName(dir));
        for (const QString &name : folder.entryList(QDir::Files))
            found += QSslCertificate::fromPath(folder.filePath(name), QSsl::Pem,
                                               QSslCertificate::PatternSyntax::FixedString);
    }
    return found;
}

// Whether a store variable's value names another place than OpenSSL's own: a value that leads to
// the built-in file or folder (often set so, through a link or not) moves nothing.
bool namesOtherPlace(const QByteArray &value, const char *builtIn)
{
    if (value.isEmpty())
        return false;
    if (value == builtIn)
        return false;
    const QString given = QFileInfo(QFile::decodeName(value)).canonicalFilePath();
    return given.isEmpty() || given != QFileInfo(QFile::decodeName(builtIn)).canonicalFilePath();
}

// The certificates (and revocation lists) of one PEM file, read once for as long as the file stays
// the same: every TLS context of a download gets them from here instead of parsing the whole
// system bundle again.
class PemFileItems
{
public:
    // Adds the file's items to store (nothing when the file cannot be read), as loading the file
    // into the store would.
    void addTo(X509_STORE *store, const QByteArray &path)
    {
        struct stat info {};
        if (::stat(path.constData(), &info) != 0)
            return;
        QMutexLocker lock(&mutex);
        if (!items || path != readPath || info.st_dev != readInfo.st_dev || info.st_ino != readInfo.st_ino
            || info.st_size != readInfo.st_size || info.st_mtim.tv_sec != readInfo.st_mtim.tv_sec
            || info.st_mtim.tv_nsec != readInfo.st_mtim.tv_nsec)
            read(path, info);
        if (!store)
            return;
        for (int i = 0; items && i < sk_X509_INFO_num(items); ++i) {
            const X509_INFO *item = sk_X509_INFO_value(items, i);
            if (item->x509)
                X509_STORE_add_cert(store, item->x509);
            if (item->crl)
                X509_STORE_add_crl(store, item->crl);
        }
    }

private:
    void read(const QByteArray &path, const struct stat &info)
    {
        if (items)
            sk_X509_INFO_pop_free(items, X509_INFO_free);
        items = nullptr;
        readPath = path;
        readInfo = info;
        if (BIO *pem = BIO_new_file(path.constData(), "r")) {
            // Certificates carry no pass phrase: never ask for one.
            pem_password_cb *noPassPhrase = [](char *, int, int, void *) { return 0; };
            items = PEM_X509_INFO_read_bio(pem, nullptr, noPassPhrase, nullptr);
            BIO_free(pem);
        }
    }

    QMutex mutex;
    QByteArray readPath;
    struct stat readInfo {};
    STACK_OF(X509_INFO) *items = nullptr;
};

PemFileItems &systemFileItems()
{
    static PemFileItems items;
    return items;
}

} // namespace

bool TlsTrust::Sources::operator==(const Sources &other) const
{
    return systemFile == other.systemFile && systemDir == other.systemDir && systemMoved == other.systemMoved
           && addedFile == other.addedFile;
}

TlsTrust::Sources TlsTrust::sources()
{
    Sources found;
    const QByteArray file = environmentPath(X509_get_default_cert_file_env());
    const QByteArray dir = environmentPath(X509_get_default_cert_dir_env());
    found.systemMoved = namesOtherPlace(file, X509_get_default_cert_file())
                        || namesOtherPlace(dir, X509_get_default_cert_dir());
    // As OpenSSL reads them: each variable replaces its own built-in place only.
    found.systemFile = file.isEmpty() ? QByteArray(X509_get_default_cert_file()) : file;
    found.systemDir = dir.isEmpty() ? QByteArray(X509_get_default_cert_dir()) : dir;
    found.addedFile = QFile::encodeName(qEnvironmentVariable("ZORIX_CA_FILE"));
    return found;
}

void TlsTrust::ensureApplied()
{
    static QMutex mutex;
    static bool proxiesOff = false;
    static bool applied = false;
    static Sources appliedSources;
    static QSslConfiguration pristine;

    const Sources current = sources();
    QMutexLocker lock(&mutex);
    if (!proxiesOff) {
        proxiesOff = true;
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        pristine = QSslConfiguration::defaultConfiguration();
    }
    if (applied && current == appliedSources)
        return;
    applied = true;
    appliedSources = current;

    QSslConfiguration configuration = pristine;
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    if (current.systemMoved) {
        // The toolkit's own system store knows nothing of the variables: the moved store is given
        // whole (which also stops the toolkit from loading its system folders on demand).
        QList<QSslCertificate> trusted = certificatesOf(current.systemFile, current.systemDir);
        trusted += certificatesOf(current.addedFile, QByteArray());
        configuration.setCaCertificates(trusted);
    } else if (!current.addedFile.isEmpty()) {
        // Adding from a file keeps the system's store, which is read on demand during the handshake;
        // setting an explicit list instead would replace that store and cost a parse of every system
        // certificate up front.
        if (!configuration.addCaCertificates(QFile::decodeName(current.addedFile), QSsl::Pem,
                                             QSslCertificate::PatternSyntax::FixedString))
            qDebug() << "No CA certificate in" << QFile::decodeName(current.addedFile);
    }
    QSslConfiguration::setDefaultConfiguration(configuration);
}

QSslConfiguration TlsTrust::requestConfiguration()
{
    ensureApplied();
    return QSslConfiguration::defaultConfiguration();
}

void TlsTrust::readSystemStore()
{
    systemFileItems().addTo(nullptr, sources().systemFile);
    ERR_clear_error();
}

void TlsTrust::addToTlsContext(void *sslContext)
{
    auto *context = static_cast<SSL_CTX *>(sslContext);
    const Sources current = sources();
    // The system's store as the toolkit's side sees it: the same file and folder.
    // (Each on its own: a missing file must not keep the folder out.)
    systemFileItems().addTo(SSL_CTX_get_cert_store(context), current.systemFile);
    SSL_CTX_load_verify_locations(context, nullptr, current.systemDir.constData());
    if (!current.addedFile.isEmpty()) {
        if (BIO *pem = BIO_new_file(current.addedFile.constData(), "r")) {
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
    // A missing file or the end of one is reported as an error; nothing of it may reach curl's reports.
    ERR_clear_error();
}
