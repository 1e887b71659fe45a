/*
 * Gives any thread a front to a port object that lives on the device's own thread. Work on sockets
 * and the handler is posted there and the caller blocks until it is done, while plain state is
 * read or set directly under the port's mutex. Reports and delayed actions go into the port's
 * timed queue, which the device thread empties in order.
 */
#include "VirtualDsp.h"

#include "VirtualDspPort.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <future>

VirtualDsp::VirtualDsp(const QString &dir, const QString &label, quint16 vendorId, quint16 productId,
                       quint16 release)
    : m_thread(new QThread)
{
    const QString path = QDir::cleanPath(QDir(dir).absoluteFilePath(socketName(vendorId, productId, release, label)));
    m_thread->setObjectName(QStringLiteral("dsp ") + label);
    // No parent is given, since a QObject with a parent cannot be moved to another thread.
    m_port = new VirtualDspPort(*this, path, vendorId, productId, release);
    m_port->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::started, m_port, &VirtualDspPort::watchQueue);
    QObject::connect(m_thread, &QThread::finished, m_port, &QObject::deleteLater);
    m_thread->start();
}

VirtualDsp::~VirtualDsp()
{
    // This has to come before quit(): a call posted after the event loop ends would never run, and
    // the wait for it would never return. The destructor itself must run on another thread, as a
    // thread cannot wait for its own end.
    runOnDeviceThread([this] { m_port->shutdown(); });
    m_thread->quit(); // the port is deleted as the thread finishes
    m_thread->wait();
    delete m_thread;
}

QString VirtualDsp::socketName(quint16 vendorId, quint16 productId, quint16 release, const QString &label)
{
    return QString::asprintf("%04x_%04x_%04x_", vendorId, productId, release) + label + QStringLiteral(".sock");
}

QString VirtualDsp::usbSideFile(const QString &socketPath)
{
    QString file = socketPath;
    // Drops the 5 characters of ".sock", so "0483_5750_0200_A.sock" gives "0483_5750_0200_A.usb".
    if (file.endsWith(QLatin1String(".sock")))
        file.chop(5);
    return file + QStringLiteral(".usb");
}

QString VirtualDsp::path() const
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    return m_port->currentPath();
}

void VirtualDsp::setUsbIdentity(const QString &port, const QString &serial)
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    m_port->usbPort = port;
    m_port->usbSerial = serial;
    m_port->usbSideSet = true;
}

void VirtualDsp::setReturnLabel(const QString &label)
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    const QString dir = QFileInfo(m_port->path).absolutePath();
    m_port->returnPath = QDir(dir).absoluteFilePath(socketName(m_port->vendorId, m_port->productId, m_port->release, label));
}

void VirtualDsp::runOnDeviceThread(const std::function<void()> &call) const
{
    // Posting to its own thread and then waiting would deadlock, so calls from handlers and queued
    // actions run directly.
    if (QThread::currentThread() == m_thread) {
        call();
        return;
    }
    std::promise<void> done;
    // Capturing by reference holds because this function does not return before done is set.
    // Callers must not hold the port's mutex, which the posted calls lock themselves.
    QMetaObject::invokeMethod(m_port, [&call, &done] {
        call();
        done.set_value();
    }, Qt::QueuedConnection);
    done.get_future().wait();
}

bool VirtualDsp::plug()
{
    QDir().mkpath(QFileInfo(path()).absolutePath());
    bool ok = false;
    runOnDeviceThread([this, &ok] { ok = m_port->plug(); });
    return ok;
}

void VirtualDsp::unplug()
{
    runOnDeviceThread([this] { m_port->unplug(); });
}

bool VirtualDsp::isPlugged() const
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    return m_port->plugged;
}

int VirtualDsp::timesPlugged() const
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    return m_port->plugs;
}

QString VirtualDsp::errorString() const
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    return m_port->error;
}

void VirtualDsp::setOpenMode(OpenMode mode)
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    m_port->openMode = mode;
}

void VirtualDsp::setHandler(std::shared_ptr<VirtualDspHandler> handler)
{
    runOnDeviceThread([this, &handler] { m_port->setHandler(std::move(handler)); });
}

void VirtualDsp::queueInputReport(const QByteArray &report, int delayMs)
{
    QByteArray record = report;
    // A 10-byte report becomes id 0, the 10 bytes and 54 zeros; one longer than 65 bytes keeps
    // only its first 64 as data.
    if (record.size() != ReportSize) {
        record = QByteArray(1, '\0') + report.left(ReportSize - 1);
        record.append(QByteArray(ReportSize - record.size(), '\0'));
    }
    m_port->enqueue(record, {}, delayMs);
}

void VirtualDsp::queueAction(std::function<void()> action, int delayMs)
{
    // Unlike a report, an action still runs when the host has changed or gone by then.
    m_port->enqueue(QByteArray(), std::move(action), delayMs);
}

void VirtualDsp::queueUnplug(int delayMs)
{
    queueAction([this] { unplug(); }, delayMs);
}

void VirtualDsp::queueRestart(int delayMs, int offMs)
{
    queueAction([this, offMs] {
        unplug();
        // Queued only after the unplug, so offMs counts from there. 30000 / 10 allows 3000 further
        // tries after the first.
        queueAction([this] { plugWhenFree(ReturnWaitMs / ReturnRetryMs); }, offMs);
    }, delayMs);
}

// Retries only while a file exists at the path; other failures end the restart. Each retry goes
// through the queue, so the device thread is not blocked between tries.
void VirtualDsp::plugWhenFree(int attemptsLeft)
{
    // A device coming back at a node another one still holds waits until that one has gone.
    if (!plug() && attemptsLeft > 0 && QFileInfo::exists(path()))
        queueAction([this, attemptsLeft] { plugWhenFree(attemptsLeft - 1); }, ReturnRetryMs);
}

QList<QByteArray> VirtualDsp::receivedReports() const
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    return m_port->received;
}

void VirtualDsp::clearReceivedReports()
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    m_port->received.clear();
}

bool VirtualDsp::waitForReports(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_port->mutex);
    // The mutex is released while waiting, so the device thread can add reports. Called on that
    // thread, this would hold up the very reports it waits for until the timeout.
    return m_port->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this, count] { return m_port->received.size() >= count; });
}

bool VirtualDsp::hostConnected() const
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    return m_port->hostHeld;
}

bool VirtualDsp::waitForHost(bool connected, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_port->mutex);
    return m_port->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this, connected] { return m_port->hostHeld == connected; });
}

int VirtualDsp::hostsAccepted() const
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    return m_port->accepted;
}

int VirtualDsp::hostsRefused() const
{
    std::lock_guard<std::mutex> lock(m_port->mutex);
    return m_port->refused;
}
