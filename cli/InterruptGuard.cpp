/*
 * Turns a termination signal or a lost output reader into a single interrupted() from the event
 * loop. The signal handler sets a flag and writes a byte into a pipe, whose notifier wakes the
 * loop to do the emitting. The flags belong to the process and are not cleared here, so
 * wasInterrupted() needs no running loop and stays true after the guard is gone.
 */
#include "InterruptGuard.h"

#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int GuardedSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int OutputWatchMs = 200;

volatile sig_atomic_t signalled = 0;
std::atomic<bool> outputLost{false};
int wakeFds[2] = {-1, -1};
struct sigaction previous[3];

extern "C" void noteSignal(int)
{
    // write() may change errno, which the interrupted code might be about to read.
    const int savedErrno = errno;
    signalled = 1;
    if (wakeFds[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFds[1], &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

InterruptGuard::InterruptGuard(QObject *parent)
    : QObject(parent)
{
    ignoreBrokenPipe();
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
        notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            char drained[16];
            // Several signals may have left several bytes; the non-blocking read end lets this
            // stop once the pipe is empty.
            while (::read(wakeFds[0], drained, sizeof drained) > 0) {
            }
            noteInterruption();
        });
    }
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(GuardedSignals[i], &action, &previous[i]);
}

InterruptGuard::~InterruptGuard()
{
    // Handlers go back before the pipe is closed, so noteSignal() cannot write into a closed or
    // reused descriptor.
    for (int i = 0; i < 3; ++i)
        ::sigaction(GuardedSignals[i], &previous[i], nullptr);
    delete notifier;
    for (int &fd : wakeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool InterruptGuard::wasInterrupted()
{
    return signalled != 0 || outputLost;
}

bool InterruptGuard::outputGone()
{
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        return false;
    // No events are requested because poll() reports POLLERR and POLLHUP regardless; the zero
    // timeout makes it return at once.
    pollfd output{STDOUT_FILENO, 0, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

void InterruptGuard::watchOutput()
{
    if (outputWatch)
        return;
    outputWatch = new QTimer(this);
    connect(outputWatch, &QTimer::timeout, this, [this] {
        if (!outputLost && outputGone()) {
            outputLost = true;
            noteInterruption();
        }
    });
    outputWatch->start(OutputWatchMs);
    if (outputGone()) {
        outputLost = true;
        // Put off to the event loop, so a caller can still connect to interrupted() after this
        // call.
        QTimer::singleShot(0, this, &InterruptGuard::noteInterruption);
    }
}

void InterruptGuard::ignoreBrokenPipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

void InterruptGuard::ignoreTerminalStops()
{
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGTTIN, SIG_IGN);
}

void InterruptGuard::noteInterruption()
{
    if (announced)
        return;
    announced = true;
    emit interrupted();
}
