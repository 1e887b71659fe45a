/*
 * Runs timed report transfers on one descriptor and lets another thread end them. readReport() and
 * writeReport() hold m_ioMutex for the whole transfer and turn the timeout into a deadline, which
 * the backend hands on to waitFor(). close() sets m_closing, wakes the poll through m_wakeFd and
 * then takes the same mutex, so the descriptor is closed only once no transfer uses it.
 */
#include "HidDevice.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

HidDevice::HidDevice(int fd, const QString &path)
    : m_fd(fd), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_path(path)
{
}

HidDevice::~HidDevice()
{
    close();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

qint64 HidDevice::nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// errno must still be that of the failed call. An interrupted call may be repeated at once; one
// that would block waits for the descriptor first.
HidIoResult HidDevice::awaitRetry(short events, qint64 deadlineMs)
{
    if (errno == EINTR)
        return HidIoResult::Ok;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return HidIoResult::Lost;
    switch (waitFor(events, deadlineMs)) {
    case Wait::Ready: return HidIoResult::Ok;
    case Wait::Timeout: return HidIoResult::Timeout;
    case Wait::Lost: break;
    }
    return HidIoResult::Lost;
}

HidDevice::Wait HidDevice::waitFor(short events, qint64 deadlineMs)
{
    for (;;) {
        if (m_closing.load())
            return Wait::Lost;
        if (m_cancel && m_cancel->load())
            return Wait::Timeout;
        pollfd fds[2] = {{m_fd, events, 0}, {m_wakeFd, POLLIN, 0}};
        // Never negative, which poll would take as no time limit; past the deadline the descriptor
        // still gets one look.
        const qint64 left = qMax<qint64>(deadlineMs - nowMs(), 0);
        // With a cancel flag and 50 ms left, the waits run about 20, 20 and 10 ms; only the last,
        // where slice equals left, counts as the timeout.
        const qint64 slice = m_cancel ? qMin<qint64>(left, CancelPollMs) : left;
        const int n = ::poll(fds, m_wakeFd >= 0 ? 2 : 1, int(slice));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Lost;
        }
        if (m_closing.load())
            return Wait::Lost;
        if (n == 0 && slice == left)
            return Wait::Timeout;
        if (n == 0)
            continue;
        // Checked before the error bits, so input still waiting at a hang-up is reported as ready.
        if (fds[0].revents & events)
            return Wait::Ready;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return Wait::Lost;
    }
}

HidIoResult HidDevice::writeReport(const unsigned char *report, int timeoutMs, const std::atomic<bool> *cancel)
{
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (m_closing.load() || m_fd < 0)
        return HidIoResult::Lost;
    m_cancel = cancel;
    const HidIoResult result = doWrite(report, nowMs() + qMax(timeoutMs, 0));
    // Cleared under the lock, or a later readReport() would look at a flag that may no longer
    // exist.
    m_cancel = nullptr;
    return result;
}

HidIoResult HidDevice::readReport(unsigned char *report, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (m_closing.load() || m_fd < 0)
        return HidIoResult::Lost;
    return doRead(report, nowMs() + qMax(timeoutMs, 0));
}

// Skipped while another thread is in a transfer: draining under a waiting reader would only steal
// its report, and the purge must not wait for that reader's timeout.
void HidDevice::purge()
{
    std::unique_lock<std::mutex> lock(m_ioMutex, std::try_to_lock);
    if (lock.owns_lock() && !m_closing.load() && m_fd >= 0)
        doPurge();
}

int HidDevice::close()
{
    // Set before the wake-up, so that the woken waiter finds it true.
    m_closing.store(true);
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    }
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (m_fd < 0)
        return 0;
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? 0 : errno;
}
