/*
 * Feeds three alternative event sources into the same two signals, deviceArrived and
 * deviceRemoved. Construction settles on one source: a configured virtual device folder, else the
 * udev monitor, else a timer that compares listings. Socket notifiers or the timer then call the
 * matching reader from the event loop of the owning thread, so nothing is reported while that loop
 * is not running. Devices already present at the start are not announced by any source; a listener
 * has to enumerate them itself.
 */
#include "DeviceWatcher.h"

#include "HidBackend.h"

#include "VirtualHidFolder.h"

#include <QDir>
#include <QSocketNotifier>
#include <QTimer>

#include <QFile>
#include <libudev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

DeviceWatcher::DeviceWatcher(QObject *parent)
    : QObject(parent)
{
    start(true);
}

DeviceWatcher::DeviceWatcher(AlwaysUdev, QObject *parent)
    : QObject(parent)
{
    start(false);
}

void DeviceWatcher::start(bool udevDaemonRequired)
{
    // A non-empty virtual folder shuts out udev altogether, even if the folder cannot be watched
    // and is polled instead.
    const QString dir = HidBackend::virtualDeviceDir();
    if (!dir.isEmpty())
        startFolderWatch(dir);
    else if (!startUdev(udevDaemonRequired))
        startPolling();
}

DeviceWatcher::~DeviceWatcher()
{
    // The notifier has no parent and must go before the descriptor it watches is closed. The poll
    // timer is a child of this object, so QObject deletes it.
    delete m_notifier;
    if (m_inotifyFd >= 0)
        ::close(m_inotifyFd);
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

bool DeviceWatcher::startUdev(bool daemonRequired)
{
    // Without a running udev daemon the monitor would stay silent.
    if (daemonRequired && ::access("/run/udev/control", F_OK) != 0)
        return false;
    m_udev = udev_new();
    if (!m_udev)
        return false;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "hidraw", nullptr) < 0
        || udev_monitor_enable_receiving(m_monitor) < 0) {
        if (m_monitor)
            udev_monitor_unref(m_monitor);
        udev_unref(m_udev);
        // Cleared so that the destructor does not release them a second time after the fallback to
        // polling.
        m_monitor = nullptr;
        m_udev = nullptr;
        return false;
    }
    m_source = Source::Udev;
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &DeviceWatcher::readUdevEvent);
    return true;
}

void DeviceWatcher::readUdevEvent()
{
    udev_device *device = udev_monitor_receive_device(m_monitor);
    if (!device)
        return;
    // The action and node strings belong to the device, so both are copied before the unref.
    const QString action = QString::fromLatin1(udev_device_get_action(device));
    const char *node = udev_device_get_devnode(device);
    const QString path = node ? QString::fromLocal8Bit(node) : QString();
    udev_device_unref(device);
    if (path.isEmpty())
        return;
    // Other actions, such as "change", give no signal.
    if (action == QLatin1String("add"))
        emit deviceArrived(path);
    else if (action == QLatin1String("remove"))
        emit deviceRemoved(path);
}

void DeviceWatcher::startFolderWatch(const QString &dir)
{
    m_folder = dir;
    m_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotifyFd >= 0
        && ::inotify_add_watch(m_inotifyFd, QFile::encodeName(dir).constData(),
                               IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) >= 0) {
        m_source = Source::Folder;
        m_notifier = new QSocketNotifier(m_inotifyFd, QSocketNotifier::Read);
        connect(m_notifier, &QSocketNotifier::activated, this, &DeviceWatcher::readFolderEvents);
        return;
    }
    // A folder that cannot be watched (not there yet) is listed once a second instead.
    if (m_inotifyFd >= 0)
        ::close(m_inotifyFd);
    // Marks the descriptor as closed, so the destructor leaves it alone.
    m_inotifyFd = -1;
    startPolling();
}

void DeviceWatcher::readFolderEvents()
{
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        // The descriptor is non-blocking: the loop drains the queue until read returns -1.
        const ssize_t n = ::read(m_inotifyFd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            // Advanced before any continue, or a skipped name would loop forever. With a 16-byte
            // header and len 16, the next event starts 32 bytes on.
            offset += ssize_t(sizeof(inotify_event)) + event->len;
            const QString name = event->len ? QFile::decodeName(event->name) : QString();
            VirtualHidFolder::Entry entry;
            if (!VirtualHidFolder::parseName(name, &entry))
                continue;
            const QString path = QDir(m_folder).absoluteFilePath(name);
            if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                emit deviceRemoved(path);
            } else {
                struct stat info{};
                // Only a socket still present counts as an arrival; a removed name can no longer
                // be checked, so its removal is reported by name alone.
                if (::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode))
                    emit deviceArrived(path);
            }
        }
    }
}

void DeviceWatcher::startPolling()
{
    m_source = Source::Poll;
    // The baseline for the first comparison.
    m_known = HidBackend::allInterfaces();
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(PollIntervalMs);
    connect(m_pollTimer, &QTimer::timeout, this, [this] { reportChanges(HidBackend::allInterfaces()); });
    m_pollTimer->start();
}

void DeviceWatcher::reportChanges(const QStringList &now)
{
    // With a and b before, and b and c now, this reports a removed, then c arrived. A device that
    // leaves and returns under the same path between two polls goes unnoticed.
    const QStringList before = m_known;
    m_known = now;
    for (const QString &path : before) {
        if (!now.contains(path))
            emit deviceRemoved(path);
    }
    for (const QString &path : now) {
        if (!before.contains(path))
            emit deviceArrived(path);
    }
}
