#pragma once
// A virtual DSP device: one Unix socket "VVVV_PPPP_RRRR_LABEL.sock" in the device folder, served on
// the device's own thread, so that a host may block its thread while it opens or reads. With a USB
// identity set, each plug first puts "VVVV_PPPP_RRRR_LABEL.usb" beside the socket ("port=" and
// "serial=" lines), and each unplug removes it after the socket.
// Every public function may be called from any thread, the handler's thread included.

#include "VirtualDspHandler.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QThread;
class VirtualDspPort;

class VirtualDsp
{
public:
    static constexpr int ReportSize = 65;

    // How the device answers a new connection.
    enum class OpenMode {
        Accept, // 'K' to the first host, 'B' to others while it is held
        Refuse, // 'B' to everyone (held by another program)
        Silent, // never sends the open byte
        Vanish  // unplugs when a host connects, before the open byte
    };

    VirtualDsp(const QString &dir, const QString &label, quint16 vendorId = 0x0483, quint16 productId = 0x5750,
               quint16 release = 0x0200);
    ~VirtualDsp(); // unplugs
    VirtualDsp(const VirtualDsp &) = delete;
    VirtualDsp &operator=(const VirtualDsp &) = delete;

    static QString socketName(quint16 vendorId, quint16 productId, quint16 release, const QString &label);
    // The USB side file that belongs to a socket path.
    static QString usbSideFile(const QString &socketPath);
    // Absolute socket path, the device path the host sees: where it is plugged now, else where its
    // next plug puts it.
    QString path() const;

    // Where the device is plugged on USB and its USB serial number, written into the side file at
    // each plug from the next one on (an empty text leaves its line out).
    void setUsbIdentity(const QString &port, const QString &serial);
    // The next plug, a restart's included, brings the device back under this label (letters, digits
    // and "-"): a new socket name, the same DSP with its port and serial. The label stays the
    // device's own from then on.
    void setReturnLabel(const QString &label);

    // Attaches the device: its socket appears (atomically, already listening). False when the file exists.
    bool plug();
    // Detaches it: the host connection is closed and the socket file removed.
    void unplug();
    bool isPlugged() const;
    // How often the device has been attached, restarts included.
    int timesPlugged() const;
    QString errorString() const;

    void setOpenMode(OpenMode mode);
    // Device behaviour after open; without a handler the device only records the host's reports.
    void setHandler(std::shared_ptr<VirtualDspHandler> handler);

    // Sends one input report after delayMs. 65 bytes go as they are; up to 64 bytes are data bytes
    // (report id 0 put in front, zero padded). Queued items never overtake each other, and a report
    // meant for a host that has gone meanwhile is dropped.
    void queueInputReport(const QByteArray &report, int delayMs = 0);
    // Runs an action on the device thread after delayMs, in order with the queued reports.
    void queueAction(std::function<void()> action, int delayMs = 0);
    void queueUnplug(int delayMs = 0);
    // Unplugs after delayMs and attaches again offMs later (a restart), under its return label when
    // it has one; a name another device still holds is waited for (up to ReturnWaitMs).
    void queueRestart(int delayMs, int offMs);

    // What the device has seen: every output report received, host connections held and refused.
    QList<QByteArray> receivedReports() const;
    void clearReceivedReports();
    bool waitForReports(int count, int timeoutMs) const;
    bool hostConnected() const;
    bool waitForHost(bool connected, int timeoutMs) const;
    int hostsAccepted() const;
    int hostsRefused() const;

private:
    static constexpr int ReturnWaitMs = 30000;
    static constexpr int ReturnRetryMs = 10;
    void plugWhenFree(int attemptsLeft);
    void runOnDeviceThread(const std::function<void()> &call) const;

    QThread *m_thread;
    VirtualDspPort *m_port;
};
