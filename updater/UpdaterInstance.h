#pragma once
// One updater at a time: a lock file in the user's runtime folder, held for the updater's whole
// run. A lock left behind by an updater that was killed is taken over.

#include <QLockFile>
#include <QString>

class UpdaterInstance
{
public:
    UpdaterInstance();

    // Takes the lock; false while another updater holds it.
    bool acquire();
    // Kept for the start-up sequence: the refusal box is shown before the next try. The lock
    // itself is released when the object goes.
    void releaseGuard() {}

    static QString lockFilePath();

private:
    QLockFile lockFile;
};
