#pragma once
// The install step at which a test program kills itself with SIGKILL, as a crash or a power cut
// would stop it: the named step, at its given pass (1 = the first time it is reached).

#include "InstallTransaction.h"

#include <QByteArray>

#include <csignal>

namespace KillPoint {

inline QByteArray &step()
{
    static QByteArray named;
    return named;
}

inline int &pass()
{
    static int count = 1;
    return count;
}

inline void stopAt(const char *reached)
{
    if (step() == reached && --pass() <= 0)
        ::raise(SIGKILL);
}

// Arms the kill at `killStep` (nothing when it is empty).
inline void arm(const QByteArray &killStep, int killPass)
{
    step() = killStep;
    pass() = killPass;
    if (!killStep.isEmpty())
        InstallTransaction::setStepObserver(stopAt);
}

} // namespace KillPoint
