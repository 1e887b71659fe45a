#pragma once
// One open HID device: timed 65-byte report I/O on a file descriptor that another thread may close.

#include <QString>

#include <atomic>
#include <mutex>

// Outcome of one report read or write.
enum class HidIoResult { Ok, Timeout, Lost };

// Why a device could not be opened.
enum class HidOpenFailure { None, Missing, Held, Denied };

// Base of the open-device backends; the backends supply the transfer of one report.
class HidDevice
{
public:
    // Size of every report on the wire seen by callers: report id byte plus 64 data bytes.
    static constexpr int ReportSize = 65;
    // Upper bound of the reports one purge discards.
    static constexpr int MaxPurgedReports = 4096;
    // How often a cancellable wait looks at its cancel flag.
    static constexpr int CancelPollMs = 20;

    virtual ~HidDevice();
    HidDevice(const HidDevice &) = delete;
    HidDevice &operator=(const HidDevice &) = delete;

    // Sends one 65-byte output report; byte 0 is the report id. A wait for the device to take it
    // ends early (Timeout) as soon as *cancel turns true.
    HidIoResult writeReport(const unsigned char *report, int timeoutMs, const std::atomic<bool> *cancel = nullptr);
    // Receives one input report into 65 bytes: byte 0 = 0, bytes 1..64 data.
    HidIoResult readReport(unsigned char *report, int timeoutMs);
    // Discards the input that is already waiting (not while another thread reads or writes).
    void purge();
    // Wakes any waiting call, which then reports Lost, and closes the descriptor.
    // Returns 0 or the errno of the close; closing twice returns 0.
    int close();

    QString path() const { return m_path; }

protected:
    HidDevice(int fd, const QString &path);

    enum class Wait { Ready, Timeout, Lost };
    // Waits until the descriptor is ready for the events or the deadline (monotonic ms) passes.
    Wait waitFor(short events, qint64 deadlineMs);
    // After a transfer call failed (errno set): Ok to try the call again once the descriptor is
    // ready, otherwise the final outcome (Timeout at the deadline, Lost on any other error).
    HidIoResult awaitRetry(short events, qint64 deadlineMs);
    static qint64 nowMs();
    int fd() const { return m_fd; }

    // Backend transfers, called with the I/O lock held and the device not closed.
    virtual HidIoResult doWrite(const unsigned char *report, qint64 deadlineMs) = 0;
    virtual HidIoResult doRead(unsigned char *report, qint64 deadlineMs) = 0;
    virtual void doPurge() = 0;

private:
    std::mutex m_ioMutex;
    std::atomic<bool> m_closing{false};
    const std::atomic<bool> *m_cancel = nullptr; // of the transfer in progress, under m_ioMutex
    int m_fd;
    int m_wakeFd;
    QString m_path;
};
