#pragma once
// The device side of one virtual DSP socket; lives on the device thread. VirtualDsp is its front.

#include "VirtualDsp.h"

#include <QObject>

#include <condition_variable>
#include <sys/types.h>
#include <deque>
#include <mutex>

class QLocalServer;
class QLocalSocket;
class QSocketNotifier;

class VirtualDspPort : public QObject
{
    Q_OBJECT
public:
    VirtualDspPort(VirtualDsp &front, const QString &path, quint16 vendorId, quint16 productId, quint16 release);
    ~VirtualDspPort() override;

    // Device thread only.
    bool plug();
    void unplug();
    void shutdown();
    void setHandler(std::shared_ptr<VirtualDspHandler> handler) { m_handler = std::move(handler); }
    // Starts running queued items when they are due; called once the device thread runs.
    void watchQueue();

    // Any thread.
    void enqueue(const QByteArray &report, std::function<void()> action, int delayMs);
    // The socket path while plugged, else the one of its next plug (under mutex).
    QString currentPath() const { return plugged || returnPath.isEmpty() ? path : returnPath; }

    const quint16 vendorId;
    const quint16 productId;
    const quint16 release;
    mutable std::mutex mutex; // guards everything below, which other threads read
    QString path;       // the socket, under its label of now
    QString returnPath; // the socket under the label of the next plug; empty: the same
    QString usbPort;    // the side file's lines; without usbSideSet no side file is written
    QString usbSerial;
    bool usbSideSet = false;
    mutable std::condition_variable changed;
    VirtualDsp::OpenMode openMode = VirtualDsp::OpenMode::Accept;
    bool plugged = false;
    int plugs = 0;
    bool hostHeld = false;
    int accepted = 0;
    int refused = 0;
    QList<QByteArray> received;
    QString error;

private:
    struct QueuedItem
    {
        qint64 dueNs;                 // monotonic clock
        quint64 host;                 // host generation the report was meant for
        QByteArray report;            // empty for an action
        std::function<void()> action; // empty for a report
    };

    // Puts the side file of the USB identity beside the socket, or takes it away (device thread).
    bool writeUsbSide(const QString &socketPath);
    void removeUsbSide();

    void acceptConnections();
    void attachHost(QLocalSocket *socket);
    void readHost();
    void detachHost();
    void runDueItems();
    // Sets the queue timer to the first item's due time, or stops it (under mutex).
    void armQueueTimer();

    VirtualDsp &m_front;
    std::shared_ptr<VirtualDspHandler> m_handler;
    QLocalServer *m_server = nullptr;
    QString m_listening;    // the socket path while plugged
    QString m_usbSideFile;  // the side file written at the plug, removed after the unplug
    ino_t m_usbSideInode = 0; // of the side file this device wrote
    QLocalSocket *m_host = nullptr;
    QByteArray m_hostInput;
    quint64 m_hostGeneration = 0; // written on the device thread, read under mutex
    // A timerfd, not a QTimer: an event-loop timer counts whole milliseconds and gets the kernel's
    // timer slack on top of the thread's wake-up, which made every delayed answer late. This one
    // expires a wake-up ahead of the first item's due nanosecond and runDueItems waits out the rest,
    // so a set answer delay is kept.
    const int m_queueTimerFd;
    QSocketNotifier *m_queueTimerNotifier = nullptr;
    std::deque<QueuedItem> m_queue; // under mutex
    qint64 m_lastDueNs = 0;         // under mutex
};
