// The updater for the kill tests only: ZORIX_TEST_KILL_AT names an install step ("download",
// "unpack", "journal", "backup", "rename") and ZORIX_TEST_KILL_COUNT the pass of that step (1 by
// default) at which the process kills itself with SIGKILL, as a crash or power cut would stop it.
// Without ZORIX_TEST_KILL_AT it is the plain updater. The programs never set a step observer.

#include "InstallTransaction.h"
#include "UpdaterStart.h"

#include <QApplication>

#include <csignal>

namespace {

QByteArray killStep;
int killPass = 1;

void stopAt(const char *step)
{
    if (killStep == step && --killPass <= 0)
        ::raise(SIGKILL);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    killStep = qgetenv("ZORIX_TEST_KILL_AT");
    if (qEnvironmentVariableIsSet("ZORIX_TEST_KILL_COUNT"))
        killPass = qEnvironmentVariableIntValue("ZORIX_TEST_KILL_COUNT");
    if (!killStep.isEmpty())
        InstallTransaction::setStepObserver(stopAt);
    return runUpdater(app.arguments());
}
