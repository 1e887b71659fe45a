#include "VirtualDspPort.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace {
constexpr char HeldByte = 'K';
constexpr char BusyByte = 'B';
} // namespace

VirtualDspPort::VirtualDspPort(VirtualDsp &front, const QString &socketPath)
    : path(socketPath), m_front(front), m_queueTimer(new QTimer(this))
{
    m_clock.start();
    m_queueTimer->setSingleShot(true);
    connect(m_queueTimer, &QTimer::timeout, this, &VirtualDspPort::runDueItems);
}

bool VirtualDspPort::plug()
{
    if (m_server)
        return true;
    if (QFile::exists(path)) {
        std::lock_guard<std::mutex> lock(mutex);
        error = QStringLiteral("%1 exists already").arg(path);
        return false;
    }
    auto *server = new QLocalServer(this);
    // User-only access; Qt then binds under a temporary name and renames the listening socket into
    // place, so a watcher never sees a socket that does not accept yet.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        std::lock_guard<std::mutex> lock(mutex);
        error = server->errorString();
        delete server;
        return false;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &VirtualDspPort::acceptConnections);
    std::lock_guard<std::mutex> lock(mutex);
    plugged = true;
    changed.notify_all();
    return true;
}

void VirtualDspPort::unplug()
{
    if (!m_server)
        return;
    // The socket file goes first, so a host that sees its connection end finds the device gone.
    m_server->close();
    QFile::remove(path);
    {
        std::lock_guard<std::mutex> lock(mutex);
        plugged = false;
        changed.notify_all();
    }
    detachHost();
    // Connections waiting for their open byte go with the device.
    for (QLocalSocket *socket : m_server->findChildren<QLocalSocket *>())
        socket->abort();
    // Later, not now: the handler may be unplugging from inside a signal of one of its sockets.
    m_server->deleteLater();
    m_server = nullptr;
}

void VirtualDspPort::shutdown()
{
    unplug();
    m_handler.reset();
}

void VirtualDspPort::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        VirtualDsp::OpenMode mode;
        {
            std::lock_guard<std::mutex> lock(mutex);
            mode = openMode;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (mode == VirtualDsp::OpenMode::Silent)
            continue;
        if (mode == VirtualDsp::OpenMode::Vanish) {
            unplug();
            return;
        }
        if (mode == VirtualDsp::OpenMode::Accept && !m_host) {
            attachHost(socket);
            continue;
        }
        socket->write(&BusyByte, 1);
        socket->disconnectFromServer();
        std::lock_guard<std::mutex> lock(mutex);
        ++refused;
        changed.notify_all();
    }
}

void VirtualDspPort::attachHost(QLocalSocket *socket)
{
    m_host = socket;
    m_hostInput.clear();
    connect(socket, &QLocalSocket::readyRead, this, &VirtualDspPort::readHost);
    connect(socket, &QLocalSocket::disconnected, this, &VirtualDspPort::detachHost);
    // The new host counts before it learns that it holds the device, so reports it asks for at once
    // are meant for it.
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++m_hostGeneration;
        ++accepted;
        hostHeld = true;
        changed.notify_all();
    }
    socket->write(&HeldByte, 1);
    socket->flush();
    if (m_handler)
        m_handler->hostAttached(m_front);
}

void VirtualDspPort::readHost()
{
    if (!m_host)
        return;
    m_hostInput.append(m_host->readAll());
    while (m_hostInput.size() >= VirtualDsp::ReportSize) {
        const QByteArray report = m_hostInput.left(VirtualDsp::ReportSize);
        m_hostInput.remove(0, VirtualDsp::ReportSize);
        {
            std::lock_guard<std::mutex> lock(mutex);
            received << report;
            changed.notify_all();
        }
        if (m_handler)
            m_handler->outputReport(report, m_front);
        if (!m_host) // the handler unplugged the device
            return;
    }
}

void VirtualDspPort::detachHost()
{
    QLocalSocket *host = m_host;
    if (!host)
        return;
    m_host = nullptr;
    disconnect(host, nullptr, this, nullptr);
    host->setParent(nullptr); // outlives the server until its own signals have returned
    host->abort();
    host->deleteLater();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++m_hostGeneration;
        hostHeld = false;
        changed.notify_all();
    }
    if (m_handler)
        m_handler->hostDetached(m_front);
}

void VirtualDspPort::enqueue(const QByteArray &report, std::function<void()> action, int delayMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        const qint64 due = qMax(m_clock.elapsed() + qMax(delayMs, 0), m_lastDueMs);
        m_lastDueMs = due;
        m_queue.push_back({due, m_hostGeneration, report, std::move(action)});
    }
    QMetaObject::invokeMethod(this, &VirtualDspPort::scheduleQueue, Qt::QueuedConnection);
}

void VirtualDspPort::scheduleQueue()
{
    qint64 wait = -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!m_queue.empty())
            wait = qMax<qint64>(m_queue.front().dueMs - m_clock.elapsed(), 0);
    }
    if (wait >= 0)
        m_queueTimer->start(int(wait));
}

void VirtualDspPort::runDueItems()
{
    for (;;) {
        QueuedItem item;
        quint64 currentHost;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (m_queue.empty() || m_queue.front().dueMs > m_clock.elapsed())
                break;
            item = std::move(m_queue.front());
            m_queue.pop_front();
            currentHost = m_hostGeneration;
        }
        if (item.action)
            item.action();
        else if (m_host && item.host == currentHost) {
            m_host->write(item.report);
            m_host->flush(); // on the wire before any later action runs
        }
    }
    scheduleQueue();
}
