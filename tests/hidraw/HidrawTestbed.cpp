// glib's headers name a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <umockdev.h>
#pragma pop_macro("signals")

#include "HidrawTestbed.h"

#include "VirtualDsp.h"

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr int ReportSize = 65;

// The test bed's uevents come from the threads of all nodes; it takes them one at a time.
std::mutex ueventMutex;

void sendUevent(UMockdevTestbed *bed, const QByteArray &syspath, const char *action)
{
    std::lock_guard<std::mutex> lock(ueventMutex);
    umockdev_testbed_uevent(bed, syspath.constData(), action);
}

// The link as it is written, relative as the test bed made it.
QByteArray linkTarget(const QByteArray &link)
{
    char target[4096];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}
} // namespace

// One emulated hidraw node and its link to a DSP socket. The DSP's reports wait in a queue that the
// node's reads take from; the node's PTY is kept readable exactly while a report waits or the device
// is gone, since umockdev answers reads and writes but poll() only sees the PTY.
class HidrawTestbed::Node
{
public:
    Node(UMockdevTestbed *bed, const QString &socketPath, const QString &devnode, const QString &hidrawSyspath,
         const QString &classLink, const QString &nodeFile, std::shared_ptr<std::atomic<bool>> predecessorRetired)
        : devnode(devnode)
        , m_bed(bed)
        , m_socketPath(QFile::encodeName(socketPath))
        , m_hidrawSyspath(hidrawSyspath.toUtf8())
        , m_classLink(QFile::encodeName(classLink))
        , m_linkTarget(linkTarget(QFile::encodeName(classLink)))
        , m_nodeFile(QFile::encodeName(nodeFile))
        , m_predecessorRetired(std::move(predecessorRetired))
    {
        // The test bed's own node stands for nothing until the device arrives with a node of its own.
        ::unlink(m_nodeFile.constData());
        hideFromEnumeration(true);
        m_handler = umockdev_ioctl_base_new();
        g_signal_connect(m_handler, "handle-read", G_CALLBACK(&Node::onRead), this);
        g_signal_connect(m_handler, "handle-write", G_CALLBACK(&Node::onWrite), this);
        g_signal_connect(m_handler, "client-connected", G_CALLBACK(&Node::onClientConnected), this);
        GError *error = nullptr;
        if (!umockdev_testbed_attach_ioctl(bed, devnode.toUtf8().constData(), m_handler, &error)) {
            qWarning("cannot attach the handler of %s: %s", qPrintable(devnode), error ? error->message : "");
            g_clear_error(&error);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        updateReadiness();
        m_worker = std::thread([this] { run(); });
    }

    ~Node()
    {
        m_stop = true;
        m_worker.join();
        if (m_socket >= 0)
            disconnectDevice();
        GError *error = nullptr;
        umockdev_testbed_detach_ioctl(m_bed, devnode.toUtf8().constData(), &error);
        g_clear_error(&error);
        g_signal_handlers_disconnect_by_data(m_handler, this);
        g_object_unref(m_handler);
        for (const Pty &pty : m_ptys) {
            ::close(pty.master);
            ::close(pty.slave);
        }
    }

    bool waitForPresence(bool present, int timeoutMs) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_announced == present; });
    }

    bool waitForArrivals(int count, int timeoutMs) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_announced && m_arrivals >= count; });
    }

    int arrivals() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals;
    }

    // The node serves its DSP until its next removal only; whoever follows it takes over then.
    std::shared_ptr<std::atomic<bool>> retireAtRemoval()
    {
        m_retireAtRemoval = true;
        return m_retired;
    }

    QString socketPath() const { return QFile::decodeName(m_socketPath); }

    const QString devnode;
    Identity identity;

private:
    // Connects to the DSP whenever it is plugged and carries its reports to the queue.
    void run()
    {
        QByteArray pending;
        while (!m_stop) {
            if (m_socket < 0) {
                // A retired node, or one whose predecessor still serves the DSP, waits.
                const bool waits = *m_retired || (m_predecessorRetired && !*m_predecessorRetired);
                if (waits || !connectDevice())
                    ::poll(nullptr, 0, 5);
                pending.clear();
                continue;
            }
            pollfd p{m_socket, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::recv(m_socket, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                disconnectDevice();
                continue;
            }
            pending.append(chunk, int(n));
            std::lock_guard<std::mutex> lock(m_mutex);
            while (pending.size() >= ReportSize) {
                m_input.push_back(pending.left(ReportSize));
                pending.remove(0, ReportSize);
            }
            updateReadiness();
        }
    }

    bool connectDevice()
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, m_socketPath.constData(),
                    size_t(qMin(m_socketPath.size(), int(sizeof address.sun_path) - 1)));
        char open = 0;
        pollfd p{fd, POLLIN, 0};
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::poll(&p, 1, 2000) != 1
            || ::recv(fd, &open, 1, 0) != 1 || open != 'K') {
            ::close(fd);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!createNode()) {
                ::close(fd);
                return false;
            }
            m_socket = fd;
            m_input.clear();
            m_present = true;
            ++m_generation;
            updateReadiness();
        }
        hideFromEnumeration(false);
        sendUevent(m_bed, m_hidrawSyspath, "add");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_announced = true;
            ++m_arrivals;
        }
        m_changed.notify_all();
        return true;
    }

    void disconnectDevice()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ::close(m_socket);
            m_socket = -1;
            m_input.clear();
            m_present = false;
            // The node goes; whoever still has it open finds it readable and gets EIO.
            ::unlink(m_nodeFile.constData());
            updateReadiness();
        }
        hideFromEnumeration(true);
        sendUevent(m_bed, m_hidrawSyspath, "remove");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_announced = false;
        }
        if (m_retireAtRemoval)
            *m_retired = true;
        m_changed.notify_all();
    }

    // A device that is away is not listed: its class link goes while it is away.
    void hideFromEnumeration(bool hide)
    {
        if (hide)
            ::unlink(m_classLink.constData());
        else if (::symlink(m_linkTarget.constData(), m_classLink.constData()) != 0 && errno != EEXIST)
            qWarning("cannot list %s again", qPrintable(devnode));
    }

    // A returning device is a new node, as with the kernel: another inode (so that a lock on the
    // old one does not hold it) behind the same name, on a PTY of its own for its readiness
    // (under m_mutex).
    bool createNode()
    {
        Pty pty;
        pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Every node's worker makes nodes: ptsname's shared buffer could hand two nodes one PTY.
        char slaveName[64] = {};
        const bool named = pty.master >= 0 && ::grantpt(pty.master) == 0 && ::unlockpt(pty.master) == 0
                           && ::ptsname_r(pty.master, slaveName, sizeof slaveName) == 0;
        pty.slave = named ? ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (pty.slave < 0) {
            if (pty.master >= 0)
                ::close(pty.master);
            qWarning("cannot make a node for %s", qPrintable(devnode));
            return false;
        }
        termios raw{};
        ::tcgetattr(pty.slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(pty.slave, TCSANOW, &raw);
        const QByteArray next = m_nodeFile + ".next";
        ::unlink(next.constData());
        if (::symlink(slaveName, next.constData()) != 0 || ::rename(next.constData(), m_nodeFile.constData()) != 0) {
            ::close(pty.master);
            ::close(pty.slave);
            qWarning("cannot make a node for %s", qPrintable(devnode));
            return false;
        }
        // The earlier node stays readable for its last openers, whose reads then fail.
        if (!m_ptys.empty() && !m_ptys.back().signalled) {
            const char byte = 0;
            m_ptys.back().signalled = ::write(m_ptys.back().master, &byte, 1) == 1;
        }
        m_ptys.push_back(pty);
        return true;
    }

    // Level-triggered readiness of the node (under m_mutex).
    void updateReadiness()
    {
        if (m_ptys.empty())
            return;
        Pty &pty = m_ptys.back();
        const bool readable = !m_present || !m_input.empty();
        if (readable && !pty.signalled) {
            const char byte = 0;
            pty.signalled = ::write(pty.master, &byte, 1) == 1;
        } else if (!readable && pty.signalled) {
            ::tcflush(pty.slave, TCIFLUSH);
            pty.signalled = false;
        }
    }

    // An opener belongs to the node that was there when it opened (under m_mutex).
    bool current(UMockdevIoctlClient *client) const
    {
        return m_present && GPOINTER_TO_INT(g_object_get_data(G_OBJECT(client), "zorix-node")) == m_generation;
    }

    // A new opener of the node gets only the reports that arrive from now on, as with hidraw.
    static void onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, Node *self)
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        g_object_set_data(G_OBJECT(client), "zorix-node", GINT_TO_POINTER(self->m_generation));
        self->m_input.clear();
        self->updateReadiness();
    }

    // hidraw hands over the data bytes of an unnumbered report, without its report id.
    static gboolean onRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, Node *self)
    {
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (!self->current(client)) {
            umockdev_ioctl_client_complete(client, -1, EIO);
        } else if (self->m_input.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
        } else {
            const QByteArray report = self->m_input.front();
            self->m_input.pop_front();
            const int n = qMin(int(arg->data_len), ReportSize - 1);
            std::memcpy(arg->data, report.constData() + 1, size_t(n));
            umockdev_ioctl_client_complete(client, n, 0);
        }
        self->updateReadiness();
        return TRUE;
    }

    // A write is the report id and up to 64 data bytes; the DSP gets the whole 65-byte report.
    static gboolean onWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, Node *self)
    {
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        const int length = int(arg->data_len);
        if (!self->current(client)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
        } else if (length < 1 || length > ReportSize) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
        } else {
            QByteArray report(ReportSize, '\0');
            std::memcpy(report.data(), arg->data, size_t(length));
            if (::send(self->m_socket, report.constData(), ReportSize, MSG_NOSIGNAL) == ReportSize)
                umockdev_ioctl_client_complete(client, length, 0);
            else
                umockdev_ioctl_client_complete(client, -1, ENODEV);
        }
        return TRUE;
    }

    UMockdevTestbed *m_bed;
    const QByteArray m_socketPath;
    const QByteArray m_hidrawSyspath;
    const QByteArray m_classLink;
    const QByteArray m_linkTarget;
    UMockdevIoctlBase *m_handler = nullptr;
    const QByteArray m_nodeFile;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_retireAtRemoval{false};
    const std::shared_ptr<std::atomic<bool>> m_retired = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<bool>> m_predecessorRetired; // null: serves its DSP from the start
    std::thread m_worker;
    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_changed;
    int m_socket = -1;
    bool m_present = false;
    int m_generation = 0;     // of the node now in /dev
    bool m_announced = false; // listed and its uevent sent: what the waits look at
    int m_arrivals = 0;       // announced arrivals
    std::deque<QByteArray> m_input;
    struct Pty
    {
        int master = -1;
        int slave = -1;
        bool signalled = false; // a byte waits on the slave side
    };
    std::vector<Pty> m_ptys; // one per arrival, the present node last
};

bool HidrawTestbed::available()
{
    return qEnvironmentVariable("LD_PRELOAD").contains(QLatin1String("libumockdev-preload"));
}

HidrawTestbed::HidrawTestbed()
    : m_bed(umockdev_testbed_new())
{
}

HidrawTestbed::~HidrawTestbed()
{
    while (!m_nodes.empty())
        m_nodes.pop_back();
    g_object_unref(m_bed);
}

QString HidrawTestbed::add(VirtualDsp &dsp, const Identity &identity)
{
    return addNode(dsp.path(), identity, nullptr);
}

QString HidrawTestbed::moveOnReturn(const QString &node)
{
    for (const auto &n : m_nodes) {
        if (n->devnode == node)
            return addNode(n->socketPath(), n->identity, n->retireAtRemoval());
    }
    return QString();
}

QString HidrawTestbed::addNode(const QString &socketPath, const Identity &identity,
                               std::shared_ptr<std::atomic<bool>> predecessorRetired)
{
    const int number = m_nextNumber++;
    const QString usb = QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(number + 1);
    const QString interface = usb + QStringLiteral("/1-%1:1.0").arg(number + 1);
    const QString hid = interface + QStringLiteral("/0003:%1:%2.%3")
                                        .arg(identity.vendorId, 4, 16, QLatin1Char('0'))
                                        .arg(identity.productId, 4, 16, QLatin1Char('0'))
                                        .arg(number + 1, 4, 16, QLatin1Char('0'))
                                        .toUpper();
    const QString name = QStringLiteral("hidraw%1").arg(number);
    const QString hidraw = hid + QStringLiteral("/hidraw/") + name;
    const auto hex4 = [](quint16 value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')); };
    const auto hex8 = [](quint16 value) { return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper(); };
    const QString description =
        QStringLiteral("P: %1\nN: %2\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/%2\nL: device=../..\n\n").arg(hidraw, name)
        + QStringLiteral("P: %1\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:%2:%3\nE: HID_NAME=ZORIX ZX DSP\n"
                         "E: HID_UNIQ=%4\nE: HID_PHYS=usb-0000:00:14.0-%5/input0\n\n")
              .arg(hid, hex8(identity.vendorId), hex8(identity.productId), identity.serial)
              .arg(number + 1)
        + QStringLiteral("P: %1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n").arg(interface)
        + QStringLiteral("P: %1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=%2\n"
                         "A: idVendor=%3\nA: idProduct=%4\nA: bcdDevice=%5\nA: busnum=1\nA: devnum=%6\n"
                         "A: manufacturer=ZORIX\nA: product=ZX DSP\nA: serial=%7\n")
              .arg(usb, QStringLiteral("%1").arg(number + 2, 3, 10, QLatin1Char('0')), hex4(identity.vendorId),
                   hex4(identity.productId), hex4(identity.release), QString::number(number + 2), identity.serial);
    GError *error = nullptr;
    // The description names devices without the "/sys" in front.
    QString described = description;
    described.replace(QLatin1String("P: /sys/"), QLatin1String("P: /"));
    if (!umockdev_testbed_add_from_string(m_bed, described.toUtf8().constData(), &error)) {
        qWarning("cannot add %s: %s", qPrintable(name), error ? error->message : "");
        g_clear_error(&error);
        return QString();
    }
    gchar *root = umockdev_testbed_get_root_dir(m_bed);
    const QString classLink = QFile::decodeName(root) + QStringLiteral("/sys/class/hidraw/") + name;
    g_free(root);
    const QString node = QStringLiteral("/dev/") + name;
    m_nodes.push_back(std::make_unique<Node>(m_bed, socketPath, node, hidraw, classLink, nodeFile(node),
                                             std::move(predecessorRetired)));
    m_nodes.back()->identity = identity;
    return node;
}

bool HidrawTestbed::waitForPresence(const QString &node, bool present, int timeoutMs) const
{
    for (const auto &n : m_nodes) {
        if (n->devnode == node)
            return n->waitForPresence(present, timeoutMs);
    }
    return false;
}

int HidrawTestbed::arrivals(const QString &node) const
{
    for (const auto &n : m_nodes) {
        if (n->devnode == node)
            return n->arrivals();
    }
    return 0;
}

QString HidrawTestbed::nodeFile(const QString &node) const
{
    gchar *root = umockdev_testbed_get_root_dir(m_bed);
    const QString file = QFile::decodeName(root) + node;
    g_free(root);
    return file;
}

void HidrawTestbed::detach(const QString &node)
{
    for (auto n = m_nodes.begin(); n != m_nodes.end(); ++n) {
        if ((*n)->devnode == node) {
            m_nodes.erase(n);
            return;
        }
    }
}

bool HidrawTestbed::waitForArrivals(const QString &node, int count, int timeoutMs) const
{
    for (const auto &n : m_nodes) {
        if (n->devnode == node)
            return n->waitForArrivals(count, timeoutMs);
    }
    return false;
}
