#include "VirtualDspPort.h"

#include <sys/stat.h>

#include <QFile>
#include <QLocalServer>
#include <QSaveFile>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <cstdint>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
constexpr char HeldByte = 'K';
constexpr char BusyByte = 'B';
// The queue timer goes off this long before an item is due, about a usual wake-up of the device
// thread; the rest is waited out on the processor. More would burn processor time for little.
constexpr qint64 WakeAheadNs = 100000;

// The clock of the queue timer.
qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}
} // namespace

VirtualDspPort::VirtualDspPort(VirtualDsp &front, const QString &socketPath, quint16 vendorId, quint16 productId,
                               quint16 release)
    : vendorId(vendorId), productId(productId), release(release), path(socketPath), m_front(front)
    , m_queueTimerFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (m_queueTimerFd < 0)
        qFatal("virtual DSP: no timerfd for the report queue");
}

VirtualDspPort::~VirtualDspPort()
{
    delete m_queueTimerNotifier;
    ::close(m_queueTimerFd);
}

void VirtualDspPort::watchQueue()
{
    if (m_queueTimerNotifier)
        return;
    // Made here, so that it belongs to the device thread. Items queued before are not lost: the
    // descriptor stays readable once their time has come.
    m_queueTimerNotifier = new QSocketNotifier(m_queueTimerFd, QSocketNotifier::Read, this);
    connect(m_queueTimerNotifier, &QSocketNotifier::activated, this, [this] {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_queueTimerFd, &expirations, sizeof expirations);
        runDueItems();
    });
}

bool VirtualDspPort::plug()
{
    if (m_server)
        return true;
    QString socketPath;
    {
        // A label set for the return applies from this plug on.
        std::lock_guard<std::mutex> lock(mutex);
        if (!returnPath.isEmpty())
            path = returnPath;
        returnPath.clear();
        socketPath = path;
    }
    if (QFile::exists(socketPath)) {
        std::lock_guard<std::mutex> lock(mutex);
        error = QStringLiteral("%1 exists already").arg(socketPath);
        return false;
    }
    // The USB side is there before the socket, so whoever sees the device sees where it is.
    if (!writeUsbSide(socketPath))
        return false;
    auto *server = new QLocalServer(this);
    // User-only access; Qt then binds under a temporary name and renames the listening socket into
    // place, so a watcher never sees a socket that does not accept yet.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath)) {
        std::lock_guard<std::mutex> lock(mutex);
        error = server->errorString();
        delete server;
        removeUsbSide();
        return false;
    }
    m_server = server;
    m_listening = socketPath;
    connect(m_server, &QLocalServer::newConnection, this, &VirtualDspPort::acceptConnections);
    std::lock_guard<std::mutex> lock(mutex);
    plugged = true;
    ++plugs;
    changed.notify_all();
    return true;
}

void VirtualDspPort::unplug()
{
    if (!m_server)
        return;
    // The socket file goes first, so a host that sees its connection end finds the device gone.
    m_server->close();
    QFile::remove(m_listening);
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
    // The USB side goes once nothing shows the device any more.
    removeUsbSide();
}

bool VirtualDspPort::writeUsbSide(const QString &socketPath)
{
    QByteArray lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!usbSideSet)
            return true;
        if (!usbPort.isEmpty())
            lines += "port=" + usbPort.toUtf8() + '\n';
        if (!usbSerial.isEmpty())
            lines += "serial=" + usbSerial.toUtf8() + '\n';
    }
    // Written whole under another name and renamed into place.
    const QString sideFile = VirtualDsp::usbSideFile(socketPath);
    QSaveFile file(sideFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(lines) != lines.size() || !file.commit()) {
        std::lock_guard<std::mutex> lock(mutex);
        error = QStringLiteral("cannot write %1: %2").arg(sideFile, file.errorString());
        return false;
    }
    m_usbSideFile = sideFile;
    struct stat written {};
    m_usbSideInode = ::stat(QFile::encodeName(sideFile).constData(), &written) == 0 ? written.st_ino : 0;
    return true;
}

void VirtualDspPort::removeUsbSide()
{
    // Only its own: another device may have come to the same name since the socket went.
    struct stat now {};
    if (!m_usbSideFile.isEmpty() && ::stat(QFile::encodeName(m_usbSideFile).constData(), &now) == 0
        && now.st_ino == m_usbSideInode)
        QFile::remove(m_usbSideFile);
    m_usbSideFile.clear();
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
    std::lock_guard<std::mutex> lock(mutex);
    const qint64 due = qMax(monotonicNs() + qint64(qMax(delayMs, 0)) * 1000000, m_lastDueNs);
    m_lastDueNs = due;
    m_queue.push_back({due, m_hostGeneration, report, std::move(action)});
    // Items are due in queue order, so the timer only moves when the queue was empty.
    if (m_queue.size() == 1)
        armQueueTimer();
}

void VirtualDspPort::armQueueTimer()
{
    itimerspec due{}; // all zero stops the timer
    if (!m_queue.empty()) {
        // An absolute time already past expires at once.
        const qint64 wakeNs = qMax<qint64>(m_queue.front().dueNs - WakeAheadNs, 1);
        due.it_value.tv_sec = time_t(wakeNs / 1000000000);
        due.it_value.tv_nsec = long(wakeNs % 1000000000);
    }
    timerfd_settime(m_queueTimerFd, TFD_TIMER_ABSTIME, &due, nullptr);
}

void VirtualDspPort::runDueItems()
{
    for (;;) {
        QueuedItem item;
        quint64 currentHost;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (m_queue.empty() || m_queue.front().dueNs - monotonicNs() > WakeAheadNs) {
                armQueueTimer();
                break;
            }
            const qint64 dueNs = m_queue.front().dueNs;
            if (dueNs > monotonicNs()) {
                // Woken ahead: the last moments are waited for here, so the item goes out on time
                // instead of a wake-up latency late. Only this thread takes items off the queue.
                lock.unlock();
                while (monotonicNs() < dueNs) {
                }
                lock.lock();
            }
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
}
