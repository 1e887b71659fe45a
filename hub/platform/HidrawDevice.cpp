#include "HidrawDevice.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

std::unique_ptr<HidDevice> HidrawDevice::open(const QString &path, HidOpenFailure *failure)
{
    HidOpenFailure ignored = HidOpenFailure::None;
    if (!failure)
        failure = &ignored;
    *failure = HidOpenFailure::Missing;
    const QByteArray nativePath = QFile::encodeName(path);
    if (nativePath.isEmpty())
        return nullptr;
    const int fd = ::open(nativePath.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            *failure = HidOpenFailure::Denied;
        if (errno == EACCES || errno == EPERM)
            qDebug() << "open device" << path << "permission denied: the udev rule 70-zorix-dsp.rules"
                     << "gives the logged-in user access (see the README, Troubleshooting)";
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *failure = HidOpenFailure::Held;
        ::close(fd);
        return nullptr;
    }
    *failure = HidOpenFailure::None;
    return std::unique_ptr<HidDevice>(new HidrawDevice(fd, path));
}

// Unnumbered reports: the whole 65 bytes go to the node, report id 0 first; the kernel drops the id.
HidIoResult HidrawDevice::doWrite(const unsigned char *report, qint64 deadlineMs)
{
    for (;;) {
        const ssize_t n = ::write(fd(), report, ReportSize);
        if (n == ReportSize)
            return HidIoResult::Ok;
        if (n >= 0)
            return HidIoResult::Lost;
        const HidIoResult retry = awaitRetry(POLLOUT, deadlineMs);
        if (retry != HidIoResult::Ok)
            return retry;
    }
}

// hidraw hands over the data bytes of an unnumbered report without a report id. An answer is
// rarely there the moment it is asked for, so readiness is waited for first: a poll and a read per
// report, where reading first would cost a failed read as well.
HidIoResult HidrawDevice::doRead(unsigned char *report, qint64 deadlineMs)
{
    unsigned char data[ReportSize - 1];
    for (;;) {
        switch (waitFor(POLLIN, deadlineMs)) {
        case Wait::Ready:
            break;
        case Wait::Timeout:
            return HidIoResult::Timeout;
        case Wait::Lost:
            return HidIoResult::Lost;
        }
        const ssize_t n = ::read(fd(), data, sizeof data);
        if (n > 0) {
            std::memset(report, 0, ReportSize);
            std::memcpy(report + 1, data, size_t(n));
            return HidIoResult::Ok;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return HidIoResult::Lost;
        // Ready, then nothing after all (another reader was first): wait again within the deadline.
        if (nowMs() >= deadlineMs)
            return HidIoResult::Timeout;
    }
}

// Bounded, so that a device streaming without pause cannot hold the caller.
void HidrawDevice::doPurge()
{
    unsigned char data[ReportSize - 1];
    for (int reports = 0; reports < MaxPurgedReports;) {
        const ssize_t n = ::read(fd(), data, sizeof data);
        if (n > 0)
            ++reports;
        else if (!(n < 0 && errno == EINTR))
            return;
    }
}
