#pragma once
// The trust and proxy policy every network user shares: certificates are always verified, against
// the system's CAs plus those named by ZORIX_CA_FILE, and no proxy is used.

class TlsTrust
{
public:
    // Called by every user of the toolkit's network access before it builds a request. Each file is
    // added once; the system CAs stay trusted and certificate verification stays on. Also switches
    // proxies off for the whole process, as the hub's entry does.
    static void ensureApplied();
    // For downloads through libcurl: fills an OpenSSL context's store (an SSL_CTX) with the system's
    // CAs and adds those of ZORIX_CA_FILE to them.
    static void addToTlsContext(void *sslContext);
};
