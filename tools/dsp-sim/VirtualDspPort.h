#pragma once
// The device side of one virtual DSP socket; lives on the device thread. VirtualDsp is its front.

#include "VirtualDsp.h"

#include <QElapsedTimer>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <mutex>

class QLocalServer;
class QLocalSocket;
class QTimer;

class VirtualDspPort : public QObject
{
    Q_OBJECT
public:
    VirtualDspPort(VirtualDsp &front, const QString &path);

    // Device thread only.
    bool plug();
    void unplug();
    void shutdown();
    void setHandler(std::shared_ptr<VirtualDspHandler> handler) { m_handler = std::move(handler); }
    void scheduleQueue();

    // Any thread.
    void enqueue(const QByteArray &report, std::function<void()> action, int delayMs);

    const QString path;
    mutable std::mutex mutex; // guards everything below, which other threads read
    mutable std::condition_variable changed;
    VirtualDsp::OpenMode openMode = VirtualDsp::OpenMode::Accept;
    bool plugged = false;
    bool hostHeld = false;
    int accepted = 0;
    int refused = 0;
    QList<QByteArray> received;
    QString error;

private:
    struct QueuedItem
    {
        qint64 dueMs;
        quint64 host;                 // host generation the report was meant for
        QByteArray report;            // empty for an action
        std::function<void()> action; // empty for a report
    };

    void acceptConnections();
    void attachHost(QLocalSocket *socket);
    void readHost();
    void detachHost();
    void runDueItems();

    VirtualDsp &m_front;
    std::shared_ptr<VirtualDspHandler> m_handler;
    QLocalServer *m_server = nullptr;
    QLocalSocket *m_host = nullptr;
    QByteArray m_hostInput;
    quint64 m_hostGeneration = 0; // written on the device thread, read under mutex
    QTimer *m_queueTimer;
    QElapsedTimer m_clock;
    std::deque<QueuedItem> m_queue; // under mutex
    qint64 m_lastDueMs = 0;         // under mutex
};
