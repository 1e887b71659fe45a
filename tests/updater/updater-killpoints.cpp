// The updater for the kill tests only: ZORIX_TEST_KILL_AT names an install step ("download",
// "unpack", "journal", "backup", "rename") and ZORIX_TEST_KILL_COUNT the pass of that step (1 by
// default) at which the process kills itself with SIGKILL, as a crash or power cut would stop it.
// Without ZORIX_TEST_KILL_AT it is the plain updater. The programs never set a step observer.

#include "common/KillPoint.h"
#include "UpdaterStart.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int pass = qEnvironmentVariableIsSet("ZORIX_TEST_KILL_COUNT") ? qEnvironmentVariableIntValue("ZORIX_TEST_KILL_COUNT") : 1;
    KillPoint::arm(qgetenv("ZORIX_TEST_KILL_AT"), pass);
    return runUpdater(app.arguments());
}
