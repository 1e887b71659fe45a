#pragma once
// Reports HID interfaces that appear and disappear, on the thread that owns the watcher.
// USB: a udev monitor on "hidraw" where udev runs, else a poll of the enumeration every 1000 ms.
// Virtual devices: an inotify watch on their folder, so that a quick unplug and replug gives both events.

#include <QObject>
#include <QStringList>

class QSocketNotifier;
class QTimer;
struct udev;
struct udev_monitor;

class DeviceWatcher : public QObject
{
    Q_OBJECT
public:
    enum class Source { Udev, Poll, Folder };
    static constexpr int PollIntervalMs = 1000;

    explicit DeviceWatcher(QObject *parent = nullptr);
    // USB only: a udev monitor whether or not a udev daemon is seen (where something else sends the
    // uevents, as an emulated device tree does); polling only when no monitor can be had.
    struct AlwaysUdev {};
    DeviceWatcher(AlwaysUdev, QObject *parent = nullptr);
    ~DeviceWatcher() override;

    Source source() const { return m_source; }

signals:
    void deviceArrived(const QString &path);
    void deviceRemoved(const QString &path);

private:
    // The folder watch for virtual devices, else a udev monitor, else polling.
    void start(bool udevDaemonRequired);
    bool startUdev(bool daemonRequired);
    void startFolderWatch(const QString &dir);
    void startPolling();
    void readUdevEvent();
    void readFolderEvents();
    // Compares a fresh listing with the last one and reports the differences.
    void reportChanges(const QStringList &now);

    Source m_source = Source::Poll;
    QStringList m_known;
    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    int m_inotifyFd = -1;
    QString m_folder;
    QTimer *m_pollTimer = nullptr;
};
