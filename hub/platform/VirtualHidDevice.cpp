/*
 * Speaks to a device behind a Unix stream socket: opening connects and waits for a one-byte
 * answer, after which reports of a fixed size pass in both directions. A stream keeps no record
 * boundaries, so unsent bytes stay in m_pendingOut and received ones in m_input between calls,
 * which keeps both directions aligned on whole reports. The socket is non-blocking, and reads and
 * writes wait against the caller's deadline.
 */
#include "VirtualHidDevice.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char HeldByte = 'K';

// Connects the non-blocking socket, retrying while the listener's backlog is full.
bool connectSocket(int fd, const sockaddr_un &address, qint64 deadlineMs, qint64 (*now)())
{
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, int(qMax<qint64>(deadlineMs - now(), 0)));
            int error = 0;
            socklen_t length = sizeof error;
            // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
            return n > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        // There is no event to poll for when a backlog gets room, so the attempt is repeated after
        // a pause of 10 ms until the deadline.
        if (errno != EAGAIN || now() >= deadlineMs)
            return false;
        ::poll(nullptr, 0, 10);
    }
}

} // namespace

std::unique_ptr<HidDevice> VirtualHidDevice::open(const QString &socketPath, HidOpenFailure *failure)
{
    // Gives the code below a place to write the reason when the caller wants none. The reason
    // stays Missing until the connection stands, so the early returns need not set it.
    HidOpenFailure ignored = HidOpenFailure::None;
    if (!failure)
        failure = &ignored;
    *failure = HidOpenFailure::Missing;
    const QByteArray nativePath = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the zeroed address already holds.
    if (nativePath.isEmpty() || size_t(nativePath.size()) >= sizeof address.sun_path)
        return nullptr;
    std::memcpy(address.sun_path, nativePath.constData(), size_t(nativePath.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // One deadline covers both the connect and the wait for the answer.
    const qint64 deadline = nowMs() + OpenAnswerMs;
    if (!connectSocket(fd, address, deadline, &HidDevice::nowMs)) {
        ::close(fd);
        return nullptr;
    }
    for (;;) {
        char answer = 0;
        const ssize_t n = ::recv(fd, &answer, 1, 0);
        if (n == 1 && answer == HeldByte) {
            *failure = HidOpenFailure::None;
            return std::unique_ptr<HidDevice>(new VirtualHidDevice(fd, socketPath));
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLIN, 0};
            const qint64 left = deadline - nowMs();
            if (left > 0 && ::poll(&p, 1, int(left)) > 0)
                continue;
            if (left > 0 && errno == EINTR)
                continue;
        }
        // Connected, then refused ('B'), dropped or left unanswered: another host has it.
        *failure = HidOpenFailure::Held;
        ::close(fd);
        return nullptr;
    }
}

HidIoResult VirtualHidDevice::flushPending(qint64 deadlineMs)
{
    while (!m_pendingOut.isEmpty()) {
        const ssize_t n = ::send(fd(), m_pendingOut.constData(), size_t(m_pendingOut.size()), MSG_NOSIGNAL);
        if (n > 0) {
            // A send may take only part of the bytes; the rest moves to the front and, on a
            // timeout, waits there for the next write.
            m_pendingOut.remove(0, int(n));
            continue;
        }
        if (n == 0)
            return HidIoResult::Lost;
        const HidIoResult retry = awaitRetry(POLLOUT, deadlineMs);
        if (retry != HidIoResult::Ok)
            return retry;
    }
    return HidIoResult::Ok;
}

HidIoResult VirtualHidDevice::doWrite(const unsigned char *report, qint64 deadlineMs)
{
    // The rest of a started report has to go out first: a new one begun in its middle would shift
    // every later report for the receiver.
    const HidIoResult earlier = flushPending(deadlineMs);
    if (earlier != HidIoResult::Ok)
        return earlier;
    m_pendingOut = QByteArray(reinterpret_cast<const char *>(report), ReportSize);
    const HidIoResult result = flushPending(deadlineMs);
    // A record that did not start at all is dropped; a started one is finished by the next write.
    if (result == HidIoResult::Timeout && m_pendingOut.size() == ReportSize)
        m_pendingOut.clear();
    return result;
}

HidIoResult VirtualHidDevice::doRead(unsigned char *report, qint64 deadlineMs)
{
    // Bytes may arrive in pieces of any size. A timeout leaves a partial report in m_input for the
    // next read, and surplus reports are served from there without touching the socket.
    while (m_input.size() < ReportSize) {
        char chunk[4096];
        const ssize_t n = ::recv(fd(), chunk, sizeof chunk, 0);
        if (n > 0) {
            m_input.append(chunk, int(n));
            continue;
        }
        if (n == 0)
            return HidIoResult::Lost;
        const HidIoResult retry = awaitRetry(POLLIN, deadlineMs);
        if (retry != HidIoResult::Ok)
            return retry;
    }
    std::memcpy(report, m_input.constData(), ReportSize);
    // The first byte is handed on as zero, whatever the other side sent.
    report[0] = 0;
    m_input.remove(0, ReportSize);
    return HidIoResult::Ok;
}

// Discards whole records only; a record that has half arrived stays, so the stream keeps its alignment.
void VirtualHidDevice::doPurge()
{
    // The bound ends the purge even when the other side keeps sending.
    for (int chunks = 0; chunks < MaxPurgedReports; ++chunks) {
        char chunk[4096];
        const ssize_t n = ::recv(fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            m_input.append(chunk, int(n));
            // With two whole reports and 5 bytes buffered, the two reports go and the 5 bytes stay
            // as the start of the next one.
            m_input.remove(0, m_input.size() - m_input.size() % ReportSize);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    // Needed also when nothing new arrived, for whole reports that an earlier read left in the
    // buffer.
    m_input.remove(0, m_input.size() - m_input.size() % ReportSize);
}
