#include "UpdaterInstance.h"

UpdaterInstance::UpdaterInstance()
    : guard(QStringLiteral("ProgramKey"), 1, QSystemSemaphore::Open),
      segment(QStringLiteral("QV_Upgrade"))
{
}

bool UpdaterInstance::acquire()
{
    guardHeld = guard.acquire();
    bool created = segment.create(1, QSharedMemory::ReadWrite);
    if (!created && segment.error() == QSharedMemory::AlreadyExists && segment.attach()) {
        // Detaching the last attachment removes the segment: that only happens when nobody else
        // is attached, i.e. the updater that made it is gone.
        segment.detach();
        created = segment.create(1, QSharedMemory::ReadWrite);
    }
    if (created)
        releaseGuard();
    return created;
}

void UpdaterInstance::releaseGuard()
{
    if (guardHeld)
        guard.release();
    guardHeld = false;
}
