#pragma once
// Puts virtual DSPs behind emulated hidraw nodes: the USB, HID and hidraw devices of a umockdev test
// bed in sysfs, a /dev node whose reads and writes reach the DSP's socket, and the uevents of its
// arrivals and removals. Needs umockdev's preload in the process (umockdev-wrapper).
// umockdev announces every device it is given with an "add" uevent of its own, the node not yet
// there: set up every node and every return (add(), moveOnReturn(), replaceOnReturn(),
// swapOnReturn()) before a udev monitor starts.
//
// A node is a name ("/dev/hidrawN") that DSPs arrive under, one after another: its DSP, and from the
// DSP's removal on the next one a return gave it. Each arrival sits at a USB port, a USB device in
// sysfs named as the kernel names it ("1-2.3") that the node's hidraw device is a child of. Several
// nodes may share a port; the port's USB device describes the DSP that arrived there last.

#include <QString>

#include <map>
#include <memory>
#include <vector>

class VirtualDsp;
struct _UMockdevTestbed;

// What the USB device says of itself, and where it is plugged.
struct HidrawIdentity
{
    quint16 vendorId = 0x0483;
    quint16 productId = 0x5750;
    quint16 release = 0x0200;
    QString serial = QStringLiteral("ZX0001");
    // The USB device's sysfs name, "<bus>-<port>[.<port>...]"; empty: a port of the node's own,
    // "1-<N+1>" for /dev/hidrawN.
    QString port;
};

class HidrawTestbed
{
public:
    using Identity = HidrawIdentity;
    // Where a device that returns at another node is plugged.
    enum ReturnPort { AnotherPort, SamePort };

    // True when the process runs under umockdev's preload.
    static bool available();

    HidrawTestbed();
    ~HidrawTestbed();
    HidrawTestbed(const HidrawTestbed &) = delete;
    HidrawTestbed &operator=(const HidrawTestbed &) = delete;

    // Adds a node served by the DSP (plugged or not); returns it ("/dev/hidrawN"), empty when the
    // identity's port is no USB device name. The node is present while the DSP is plugged: its unplug
    // is a removal (uevent "remove", the node and its listing gone, reads of its openers fail with EIO
    // and writes with ENODEV), its return an arrival of a new node under the same name.
    QString add(VirtualDsp &dsp, const Identity &identity = {});
    // The node's DSP (the last one given to it) comes back from its next removal there as a new node
    // of another number (returned), as the kernel numbers a device that returns while its old number
    // is still taken: at the same USB port (SamePort), or at the new node's own port. Nothing arrives
    // at the old node again unless a return gives it another DSP.
    QString moveOnReturn(const QString &node, ReturnPort port = AnotherPort);
    // At the next removal the node passes to another DSP: dsp arrives under the same name, as the
    // kernel hands a free number out again, with its own identity (at a port of its own unless the
    // identity names one). The DSP that left is not seen at the node again. False for an unknown
    // node or a bad port.
    bool replaceOnReturn(const QString &node, VirtualDsp &dsp, const Identity &identity = {});
    // The DSPs of two nodes (the last ones given to them) come back at each other's node, each at its
    // own port with its own serial: a's DSP arrives as b once b's has gone, and b's as a once a's has.
    bool swapOnReturn(const QString &a, const QString &b);
    // Ends the node's link to its DSP (a removal when the DSP is there); its name is not used again.
    void detach(const QString &node);
    // Waits until the node is present (the DSP has taken the bridge as its host) or gone.
    bool waitForPresence(const QString &node, bool present, int timeoutMs) const;
    // The file that stands for the node in the test bed (for its owner and mode).
    QString nodeFile(const QString &node) const;
    // How often the node has arrived, the first time included.
    int arrivals(const QString &node) const;
    // Waits until the node has arrived this often and is present.
    bool waitForArrivals(const QString &node, int count, int timeoutMs) const;
    // The USB port of the node's DSP: the one present, else the one arriving next.
    QString port(const QString &node) const;

    class Node;
    struct Seat;
    struct UsbPort;

private:
    Node *find(const QString &node) const;
    // follows: the DSP's earlier seat ends at its next removal and the new node serves it from then
    // on; otherwise the new node serves it from the start.
    QString addNode(const QString &socketPath, const Identity &identity, bool follows);
    // One arrival's place under a node: its sysfs devices, made now, and the DSP that arrives there.
    std::shared_ptr<Seat> makeSeat(int number, const QString &socketPath, Identity identity);
    // Gives the node the seat after its present ones; when it follows, the DSP's earlier seat ends at
    // its next removal and this one waits for that.
    void appendSeat(Node &node, const std::shared_ptr<Seat> &seat, bool follows);

    _UMockdevTestbed *m_bed;
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::map<QString, std::shared_ptr<UsbPort>> m_ports;
    std::map<QString, std::shared_ptr<Seat>> m_lastSeatOf; // by socket path
    int m_nextNumber = 0;
    int m_hidInstances = 0;
    int m_sparePorts = 0;
};
