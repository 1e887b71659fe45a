#pragma once
// Adds the CA certificates named by ZORIX_CA_FILE to the process-wide TLS configuration, once.

class TlsTrust
{
public:
    // Called by every network user before it builds a request; the system CAs stay trusted and
    // certificate verification stays on.
    static void ensureApplied();
};
