#pragma once
// The trust and proxy policy every network user shares, the same for the toolkit's requests and for
// libcurl: certificates are always verified, against the system's CAs plus those named by
// ZORIX_CA_FILE, over TLS 1.2 or later, and no proxy is used. SSL_CERT_FILE and SSL_CERT_DIR move the
// system's store for both stacks alike, as they do for every other program built on OpenSSL.

#include <QByteArray>
#include <QSslConfiguration>

class TlsTrust
{
public:
    // Where the trusted CAs come from, read from the environment at each request.
    struct Sources
    {
        QByteArray systemFile;   // SSL_CERT_FILE, else OpenSSL's built-in bundle
        QByteArray systemDir;    // SSL_CERT_DIR, else OpenSSL's built-in folder
        bool systemMoved = false; // either variable names another place than the built-in one
        QByteArray addedFile;    // ZORIX_CA_FILE, or empty
        bool operator==(const Sources &other) const;
    };
    static Sources sources();

    // Called by every user of the toolkit's network access before it builds a request: makes the
    // process's default TLS configuration follow the sources (again when they changed) and switches
    // proxies off for the whole process, as the hub's entry does.
    static void ensureApplied();
    // The default TLS configuration after ensureApplied, for a request that sets its own.
    static QSslConfiguration requestConfiguration();
    // For downloads through libcurl: fills an OpenSSL context's store (an SSL_CTX) from the same sources.
    // The system's bundle is parsed once and read again only when it changes.
    static void addToTlsContext(void *sslContext);
    // Parses the system's bundle ahead of the first download (e.g. while a window waits anyway).
    static void readSystemStore();
};
