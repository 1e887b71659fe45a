#pragma once
// Adds the CA certificates named by ZORIX_CA_FILE to the process-wide TLS configuration.

class TlsTrust
{
public:
    // Called by every network user before it builds a request. Each file is added once; the
    // system CAs stay trusted and certificate verification stays on.
    static void ensureApplied();
};
