#pragma once
// How executable file names end on this platform.

#include <QString>

// Suffix of executable file names (empty on Linux).
inline QString executableSuffix()
{
    return QString();
}
