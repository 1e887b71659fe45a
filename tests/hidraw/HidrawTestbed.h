#pragma once
// Puts virtual DSPs behind emulated hidraw nodes: the USB, HID and hidraw devices of a umockdev test
// bed in sysfs, a /dev node whose reads and writes reach the DSP's socket, and the uevents of its
// arrivals and removals. Needs umockdev's preload in the process (umockdev-wrapper).
// umockdev announces every device it is given with an "add" uevent of its own, the node not yet
// there: add the nodes (add(), moveOnReturn()) before a udev monitor starts.

#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class VirtualDsp;
struct _UMockdevTestbed;

// What the USB device says of itself.
struct HidrawIdentity
{
    quint16 vendorId = 0x0483;
    quint16 productId = 0x5750;
    quint16 release = 0x0200;
    QString serial = QStringLiteral("ZX0001");
};

class HidrawTestbed
{
public:
    using Identity = HidrawIdentity;

    // True when the process runs under umockdev's preload.
    static bool available();

    HidrawTestbed();
    ~HidrawTestbed();
    HidrawTestbed(const HidrawTestbed &) = delete;
    HidrawTestbed &operator=(const HidrawTestbed &) = delete;

    // Adds a USB device with one hidraw node served by the DSP (plugged or not); returns the node
    // ("/dev/hidrawN"). The node is present while the DSP is plugged: its unplug is a removal
    // (uevent "remove", the node and its listing gone, reads of its openers fail with EIO and writes
    // with ENODEV), its return an arrival of a new node under the same name.
    QString add(VirtualDsp &dsp, const Identity &identity = {});
    // The device behind the node comes back from its next removal as a new node of another number
    // (returned), as the kernel numbers a device that returns while its old number is still taken.
    // The old node is not used again.
    QString moveOnReturn(const QString &node);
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

    class Node;

private:
    QString addNode(const QString &socketPath, const Identity &identity,
                    std::shared_ptr<std::atomic<bool>> predecessorRetired);

    _UMockdevTestbed *m_bed;
    std::vector<std::unique_ptr<Node>> m_nodes;
    int m_nextNumber = 0;
};
