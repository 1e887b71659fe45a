// glib's headers name a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <umockdev.h>
#pragma pop_macro("signals")

#include "HidrawTestbed.h"

#include "VirtualDsp.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>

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
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr int ReportSize = 65;

// The test bed is changed from the threads of all nodes; it takes the changes one at a time.
std::mutex testbedMutex;

void sendUevent(UMockdevTestbed *bed, const QByteArray &syspath, const char *action)
{
    std::lock_guard<std::mutex> lock(testbedMutex);
    umockdev_testbed_uevent(bed, syspath.constData(), action);
}

QString hex4(quint16 value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// The link as it is written, relative as the test bed made it.
QByteArray linkTarget(const QByteArray &link)
{
    char target[4096];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}
} // namespace

// A USB device in sysfs: a port, shared by the nodes of the DSPs plugged there.
struct HidrawTestbed::UsbPort
{
    QByteArray syspath;
    Identity shown; // what its attributes say now (under testbedMutex)

    // A device that arrives describes itself anew, as one enumerated again does.
    void describe(UMockdevTestbed *bed, const Identity &identity)
    {
        std::lock_guard<std::mutex> lock(testbedMutex);
        if (shown.vendorId == identity.vendorId && shown.productId == identity.productId
            && shown.release == identity.release && shown.serial == identity.serial)
            return;
        umockdev_testbed_set_attribute(bed, syspath.constData(), "idVendor", hex4(identity.vendorId).toUtf8().constData());
        umockdev_testbed_set_attribute(bed, syspath.constData(), "idProduct", hex4(identity.productId).toUtf8().constData());
        umockdev_testbed_set_attribute(bed, syspath.constData(), "bcdDevice", hex4(identity.release).toUtf8().constData());
        umockdev_testbed_set_attribute(bed, syspath.constData(), "serial", identity.serial.toUtf8().constData());
        shown = identity;
    }
};

// One arrival's place under a node: the hidraw and HID devices it is listed with, its USB port, and
// the DSP socket that arrives there.
struct HidrawTestbed::Seat
{
    QByteArray socketPath;
    QByteArray hidrawSyspath;
    QByteArray linkTarget; // of the node's class link while the seat's DSP is there
    Identity identity;     // its port named
    std::shared_ptr<UsbPort> usb;
    // The DSP's seat before this one: this one serves from that one's retirement on (null: at once).
    std::shared_ptr<Seat> predecessor;
    std::atomic<bool> retireAtRemoval{false}; // the DSP leaves this seat at its next removal
    std::atomic<bool> retired{false};
};

// One emulated hidraw node and its link to a DSP socket. The DSP's reports wait in a queue that the
// node's reads take from; the node's PTY is kept readable exactly while a report waits or the device
// is gone, since umockdev answers reads and writes but poll() only sees the PTY.
class HidrawTestbed::Node
{
public:
    Node(UMockdevTestbed *bed, int number, const QString &devnode, const QString &classLink, const QString &nodeFile)
        : devnode(devnode)
        , number(number)
        , m_bed(bed)
        , m_classLink(QFile::encodeName(classLink))
        , m_nodeFile(QFile::encodeName(nodeFile))
    {
        // The test bed's own node stands for nothing until the device arrives with a node of its own.
        ::unlink(m_nodeFile.constData());
        listAs(nullptr);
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
        retire();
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

    // The node's arrivals to come: after those it has, this one.
    void addSeat(const std::shared_ptr<Seat> &seat)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_seats.empty())
            m_seats.back()->retireAtRemoval = true;
        m_seats.push_back(seat);
    }

    // Ends the node: its worker stops (a removal when a DSP is there) and every seat retires.
    std::vector<std::shared_ptr<Seat>> retire()
    {
        m_stop = true;
        if (m_worker.joinable())
            m_worker.join();
        if (m_socket >= 0)
            disconnectDevice();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::shared_ptr<Seat> &seat : m_seats)
            seat->retired = true;
        return m_seats;
    }

    // The seat given last, whose DSP is the node's from then on.
    std::shared_ptr<Seat> lastSeat() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seats.empty() ? nullptr : m_seats.back();
    }

    // The seat present now, or the next to arrive; the last one when all have retired.
    std::shared_ptr<Seat> currentSeat() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::shared_ptr<Seat> &seat : m_seats) {
            if (!seat->retired)
                return seat;
        }
        return m_seats.empty() ? nullptr : m_seats.back();
    }

    const QString devnode;
    const int number;

private:
    // Connects to the DSP of the present seat whenever it is plugged, and carries its reports to the queue.
    void run()
    {
        QByteArray pending;
        while (!m_stop) {
            if (m_socket < 0) {
                // With every seat retired, or while the seat's DSP is still served elsewhere, it waits.
                const std::shared_ptr<Seat> seat = currentSeat();
                const bool waits = !seat || seat->retired || (seat->predecessor && !seat->predecessor->retired);
                if (waits || !connectDevice(seat))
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

    bool connectDevice(const std::shared_ptr<Seat> &seat)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, seat->socketPath.constData(),
                    size_t(qMin(seat->socketPath.size(), int(sizeof address.sun_path) - 1)));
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
            m_serving = seat;
            m_input.clear();
            m_present = true;
            ++m_generation;
            updateReadiness();
        }
        seat->usb->describe(m_bed, seat->identity);
        listAs(seat.get());
        sendUevent(m_bed, seat->hidrawSyspath, "add");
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
        std::shared_ptr<Seat> seat;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            seat = std::move(m_serving);
            m_serving.reset();
            ::close(m_socket);
            m_socket = -1;
            m_input.clear();
            m_present = false;
            // The node goes; whoever still has it open finds it readable and gets EIO.
            ::unlink(m_nodeFile.constData());
            updateReadiness();
        }
        listAs(nullptr);
        sendUevent(m_bed, seat->hidrawSyspath, "remove");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_announced = false;
        }
        // From now on the DSP's next seat serves it, here or at another node.
        if (seat->retireAtRemoval)
            seat->retired = true;
        m_changed.notify_all();
    }

    // A device that is away is not listed: its class link goes while it is away, and names the
    // hidraw device of the seat that arrives.
    void listAs(const Seat *seat)
    {
        ::unlink(m_classLink.constData());
        if (seat && ::symlink(seat->linkTarget.constData(), m_classLink.constData()) != 0)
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
    const QByteArray m_classLink;
    UMockdevIoctlBase *m_handler = nullptr;
    const QByteArray m_nodeFile;
    std::atomic<bool> m_stop{false};
    std::thread m_worker;
    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<Seat>> m_seats; // in the order of their arrivals
    std::shared_ptr<Seat> m_serving;            // the seat whose DSP is connected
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
    // The nodes are made here as their devices arrive.
    gchar *root = umockdev_testbed_get_root_dir(m_bed);
    if (::mkdir((QByteArray(root) + "/dev").constData(), 0755) != 0 && errno != EEXIST)
        qWarning("cannot make the test bed's /dev");
    g_free(root);
}

HidrawTestbed::~HidrawTestbed()
{
    while (!m_nodes.empty())
        m_nodes.pop_back();
    g_object_unref(m_bed);
}

QString HidrawTestbed::add(VirtualDsp &dsp, const Identity &identity)
{
    return addNode(dsp.path(), identity, false);
}

HidrawTestbed::Node *HidrawTestbed::find(const QString &node) const
{
    for (const auto &n : m_nodes) {
        if (n->devnode == node)
            return n.get();
    }
    return nullptr;
}

QString HidrawTestbed::moveOnReturn(const QString &node, ReturnPort port)
{
    Node *from = find(node);
    const std::shared_ptr<Seat> last = from ? from->lastSeat() : nullptr;
    if (!last)
        return QString();
    Identity identity = last->identity;
    if (port == AnotherPort)
        identity.port.clear();
    return addNode(QFile::decodeName(last->socketPath), identity, true);
}

bool HidrawTestbed::replaceOnReturn(const QString &node, VirtualDsp &dsp, const Identity &identity)
{
    Node *at = find(node);
    if (!at)
        return false;
    Identity own = identity;
    if (own.port.isEmpty())
        own.port = QStringLiteral("2-%1").arg(++m_sparePorts); // a bus of its own: no node's port
    const std::shared_ptr<Seat> seat = makeSeat(at->number, dsp.path(), own);
    if (!seat)
        return false;
    appendSeat(*at, seat, true);
    return true;
}

bool HidrawTestbed::swapOnReturn(const QString &a, const QString &b)
{
    Node *first = find(a);
    Node *second = find(b);
    const std::shared_ptr<Seat> firstDsp = first ? first->lastSeat() : nullptr;
    const std::shared_ptr<Seat> secondDsp = second ? second->lastSeat() : nullptr;
    if (!firstDsp || !secondDsp || first == second)
        return false;
    const std::shared_ptr<Seat> firstAtSecond =
        makeSeat(second->number, QFile::decodeName(firstDsp->socketPath), firstDsp->identity);
    const std::shared_ptr<Seat> secondAtFirst =
        makeSeat(first->number, QFile::decodeName(secondDsp->socketPath), secondDsp->identity);
    if (!firstAtSecond || !secondAtFirst)
        return false;
    appendSeat(*second, firstAtSecond, true);
    appendSeat(*first, secondAtFirst, true);
    return true;
}

QString HidrawTestbed::addNode(const QString &socketPath, const Identity &identity, bool follows)
{
    const int number = m_nextNumber;
    const std::shared_ptr<Seat> seat = makeSeat(number, socketPath, identity);
    if (!seat)
        return QString();
    ++m_nextNumber;
    gchar *root = umockdev_testbed_get_root_dir(m_bed);
    const QString name = QStringLiteral("hidraw%1").arg(number);
    const QString classLink = QFile::decodeName(root) + QStringLiteral("/sys/class/hidraw/") + name;
    g_free(root);
    const QString node = QStringLiteral("/dev/") + name;
    m_nodes.push_back(std::make_unique<Node>(m_bed, number, node, classLink, nodeFile(node)));
    appendSeat(*m_nodes.back(), seat, follows);
    return node;
}

void HidrawTestbed::appendSeat(Node &node, const std::shared_ptr<Seat> &seat, bool follows)
{
    std::shared_ptr<Seat> &last = m_lastSeatOf[QFile::decodeName(seat->socketPath)];
    if (follows && last) {
        seat->predecessor = last;
        last->retireAtRemoval = true;
    }
    last = seat;
    node.addSeat(seat);
}

std::shared_ptr<HidrawTestbed::Seat> HidrawTestbed::makeSeat(int number, const QString &socketPath, Identity identity)
{
    if (identity.port.isEmpty())
        identity.port = QStringLiteral("1-%1").arg(number + 1);
    static const QRegularExpression portName(QStringLiteral("^([1-9][0-9]{0,2})-[1-9][0-9]{0,2}(\\.[1-9][0-9]{0,2})*$"));
    const QRegularExpressionMatch port = portName.match(identity.port);
    if (!port.hasMatch()) {
        qWarning("no USB port name: %s", qPrintable(identity.port));
        return nullptr;
    }
    // A port's USB device and interface are made once, with the first seat there.
    std::shared_ptr<UsbPort> &usbPort = m_ports[identity.port];
    const bool newPort = !usbPort;
    const QString usb = QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb%1/%2").arg(port.captured(1), identity.port);
    const QString interface = usb + QStringLiteral("/%1:1.0").arg(identity.port);
    const int instance = ++m_hidInstances;
    const QString hid = interface + QStringLiteral("/0003:%1:%2.%3")
                                        .arg(hex4(identity.vendorId), hex4(identity.productId), hex4(quint16(instance)))
                                        .toUpper();
    // Made under a name of its own and renamed: another seat's device may be listed under the
    // node's name right now, and umockdev would list this one there too.
    const QString name = QStringLiteral("hidraw%1").arg(number);
    const QString madeAs = QStringLiteral("seat%1").arg(instance);
    const auto hex8 = [](quint16 value) { return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper(); };
    QString description =
        QStringLiteral("P: %1/hidraw/%2\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/%3\nL: device=../..\n\n").arg(hid, madeAs, name)
        + QStringLiteral("P: %1\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:%2:%3\nE: HID_NAME=ZORIX ZX DSP\n"
                         "E: HID_UNIQ=%4\nE: HID_PHYS=usb-0000:00:14.0-%5/input0\n\n")
              .arg(hid, hex8(identity.vendorId), hex8(identity.productId), identity.serial,
                   identity.port.section(QLatin1Char('-'), 1));
    if (newPort) {
        const int devnum = int(m_ports.size()) + 1;
        description +=
            QStringLiteral("P: %1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n").arg(interface)
            + QStringLiteral("P: %1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=%2\nE: DEVNUM=%3\n"
                             "A: idVendor=%4\nA: idProduct=%5\nA: bcdDevice=%6\nA: busnum=%7\nA: devnum=%8\n"
                             "A: manufacturer=ZORIX\nA: product=ZX DSP\nA: serial=%9\n")
                  .arg(usb, QStringLiteral("%1").arg(port.captured(1).toInt(), 3, 10, QLatin1Char('0')),
                       QStringLiteral("%1").arg(devnum, 3, 10, QLatin1Char('0')), hex4(identity.vendorId),
                       hex4(identity.productId), hex4(identity.release), port.captured(1), QString::number(devnum),
                       identity.serial);
    }
    // The description names devices without the "/sys" in front.
    description.replace(QLatin1String("P: /sys/"), QLatin1String("P: /"));
    gchar *rootDir = umockdev_testbed_get_root_dir(m_bed);
    const QByteArray root = QByteArray(rootDir);
    g_free(rootDir);
    const QByteArray madeLink = root + "/sys/class/hidraw/" + QFile::encodeName(madeAs);
    auto seat = std::make_shared<Seat>();
    {
        std::lock_guard<std::mutex> lock(testbedMutex);
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(m_bed, description.toUtf8().constData(), &error)) {
            qWarning("cannot add %s: %s", qPrintable(name), error ? error->message : "");
            g_clear_error(&error);
            if (newPort)
                m_ports.erase(identity.port);
            return nullptr;
        }
        const QByteArray made = root + QFile::encodeName(hid) + "/hidraw/" + QFile::encodeName(madeAs);
        const QByteArray renamed = root + QFile::encodeName(hid) + "/hidraw/" + QFile::encodeName(name);
        seat->linkTarget = linkTarget(madeLink);
        seat->linkTarget.chop(madeAs.size());
        seat->linkTarget += QFile::encodeName(name);
        ::unlink(madeLink.constData());
        if (::rename(made.constData(), renamed.constData()) != 0)
            qWarning("cannot name %s", qPrintable(name));
    }
    if (newPort) {
        usbPort = std::make_shared<UsbPort>();
        usbPort->syspath = usb.toUtf8();
        usbPort->shown = identity;
    }
    seat->socketPath = QFile::encodeName(socketPath);
    seat->hidrawSyspath = (hid + QStringLiteral("/hidraw/") + name).toUtf8();
    seat->identity = identity;
    seat->usb = usbPort;
    return seat;
}

bool HidrawTestbed::waitForPresence(const QString &node, bool present, int timeoutMs) const
{
    const Node *n = find(node);
    return n && n->waitForPresence(present, timeoutMs);
}

int HidrawTestbed::arrivals(const QString &node) const
{
    const Node *n = find(node);
    return n ? n->arrivals() : 0;
}

bool HidrawTestbed::waitForArrivals(const QString &node, int count, int timeoutMs) const
{
    const Node *n = find(node);
    return n && n->waitForArrivals(count, timeoutMs);
}

QString HidrawTestbed::port(const QString &node) const
{
    const Node *n = find(node);
    const std::shared_ptr<Seat> seat = n ? n->currentSeat() : nullptr;
    return seat ? seat->identity.port : QString();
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
        if ((*n)->devnode != node)
            continue;
        // Its DSPs are free for whoever follows them, and a later node of theirs follows nothing.
        for (const std::shared_ptr<Seat> &seat : (*n)->retire()) {
            auto last = m_lastSeatOf.find(QFile::decodeName(seat->socketPath));
            if (last != m_lastSeatOf.end() && last->second == seat)
                m_lastSeatOf.erase(last);
        }
        m_nodes.erase(n);
        return;
    }
}
