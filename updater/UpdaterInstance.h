#pragma once
// One updater at a time: a small shared-memory segment held for the updater's whole run. A segment
// left behind by an updater that was killed (no process attached any more) is taken over.

#include <QSharedMemory>
#include <QSystemSemaphore>

class UpdaterInstance
{
public:
    UpdaterInstance();

    // Takes the segment; false while another updater holds it. The guard semaphore stays held
    // after a refusal until releaseGuard(), so that the refusal box is shown before the next try.
    bool acquire();
    void releaseGuard();

private:
    QSystemSemaphore guard;
    QSharedMemory segment;
    bool guardHeld = false;
};
