// Where a hidraw node's device is plugged, as udev tells it: the port (its USB device's sysfs name)
// and the USB serial that HidBackend lists and describes, through restarts at the same node, at
// another node on the same port or another one, another DSP at an old node, and two DSPs that come
// back at each other's nodes. Virtual DSPs behind emulated hidraw nodes.

#include "HidBackend.h"
#include "HidrawTestbed.h"
#include "VirtualDsp.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

enum Return { SameNode, SamePortOtherNode, OtherPortOtherNode, OtherDspSameNode };

HidrawIdentity plugged(const QString &port, const QString &serial)
{
    HidrawIdentity identity;
    identity.port = port;
    identity.serial = serial;
    return identity;
}

} // namespace

class HidrawPortsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!HidrawTestbed::available())
            QSKIP("not running under umockdev's preload (umockdev-wrapper)");
        QVERIFY(m_sockets.isValid());
    }

    void init() { m_bed = std::make_unique<HidrawTestbed>(); }

    void cleanup()
    {
        m_bed.reset();
        m_dsps.clear();
    }

    // The port is the USB device's sysfs name, a node's own or the one it was given; the serial is
    // the interface's. Listing and describing agree; a node that is away is not described.
    void portOfAListedNode_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("serial");
        QTest::newRow("a port of its own") << QString() << QStringLiteral("ZX0001");
        QTest::newRow("behind a hub, no serial") << QStringLiteral("3-1.4.2") << QString();
    }
    void portOfAListedNode()
    {
        QFETCH(QString, port);
        QFETCH(QString, serial);
        const QString node = add(QStringLiteral("a"), plugged(port, serial));
        QVERIFY(m_bed->waitForPresence(node, true, 5000));
        const QString expected = port.isEmpty() ? QStringLiteral("1-%1").arg(node.mid(11).toInt() + 1) : port;
        QCOMPARE(m_bed->port(node), expected);

        const QList<HidInterfaceInfo> listed = HidBackend::list(0x0483, 0x5750, 0x0200);
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().path, node);
        QCOMPARE(listed.first().port, expected);
        QCOMPARE(listed.first().serialNumber, serial);
        const HidInterfaceInfo described = HidBackend::describe(node);
        QCOMPARE(described.path, node);
        QCOMPARE(described.port, expected);
        QCOMPARE(described.serialNumber, serial);

        m_dsps.back()->unplug();
        QVERIFY(m_bed->waitForPresence(node, false, 5000));
        QVERIFY(HidBackend::describe(node).path.isEmpty());
        QVERIFY(HidBackend::describe(QStringLiteral("/dev/null")).path.isEmpty());
    }

    // After a restart the device is found where the test bed put it: at the port it left, unless it
    // came back at another port or another DSP took the node.
    void portAfterAReturn_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<bool>("samePort");
        QTest::newRow("same node") << int(SameNode) << true;
        QTest::newRow("another node, same port") << int(SamePortOtherNode) << true;
        QTest::newRow("another node, another port") << int(OtherPortOtherNode) << false;
        QTest::newRow("another DSP at the node") << int(OtherDspSameNode) << false;
    }
    void portAfterAReturn()
    {
        QFETCH(int, how);
        QFETCH(bool, samePort);
        const QString node = add(QStringLiteral("a"), plugged(QStringLiteral("1-2.3"), QStringLiteral("SER-A")));
        VirtualDsp &first = *m_dsps.back();
        QString returned = node;
        if (how == SamePortOtherNode || how == OtherPortOtherNode)
            returned = m_bed->moveOnReturn(node, how == SamePortOtherNode ? HidrawTestbed::SamePort
                                                                          : HidrawTestbed::AnotherPort);
        VirtualDsp *second = nullptr;
        if (how == OtherDspSameNode) {
            second = dsp(QStringLiteral("b"));
            QVERIFY(second->plug()); // waits for the node
            QVERIFY(m_bed->replaceOnReturn(node, *second, plugged(QString(), QStringLiteral("SER-B"))));
        }
        QVERIFY(m_bed->waitForPresence(node, true, 5000));
        const HidInterfaceInfo before = HidBackend::describe(node);
        QCOMPARE(before.port, QStringLiteral("1-2.3"));

        first.unplug();
        QVERIFY(first.plug());
        QVERIFY(m_bed->waitForArrivals(returned, returned == node ? 2 : 1, 5000));
        const HidInterfaceInfo after = HidBackend::describe(returned);
        QCOMPARE(after.path, returned);
        QCOMPARE(after.port == before.port, samePort);
        QCOMPARE(after.port, m_bed->port(returned));
        QCOMPARE(after.serialNumber, QString::fromLatin1(second ? "SER-B" : "SER-A"));
        if (returned != node)
            QVERIFY(HidBackend::describe(node).path.isEmpty());
        // The node reaches the DSP that arrived there.
        VirtualDsp &reached = second ? *second : first;
        std::unique_ptr<HidDevice> device = HidBackend::open(returned);
        QVERIFY(device);
        const QByteArray out = QByteArray(1, '\0') + QByteArray(64, '\x42');
        QCOMPARE(int(device->writeReport(reinterpret_cast<const uchar *>(out.constData()), 1000)), int(HidIoResult::Ok));
        QVERIFY(reached.waitForReports(1, 5000));
        QCOMPARE(first.receivedReports().size(), second ? 0 : 1);
    }

    // Two DSPs that restart together come back at each other's node, each at its own port with its
    // own serial: the listing follows them, and each node reaches the DSP now behind it.
    void swappedNodes()
    {
        const QString a = add(QStringLiteral("a"), plugged(QStringLiteral("1-5"), QStringLiteral("SER-A")));
        const QString b = add(QStringLiteral("b"), plugged(QStringLiteral("1-6"), QStringLiteral("SER-B")));
        VirtualDsp &dspA = *m_dsps.at(0);
        VirtualDsp &dspB = *m_dsps.at(1);
        QVERIFY(m_bed->swapOnReturn(a, b));
        QVERIFY(m_bed->waitForPresence(a, true, 5000));
        QVERIFY(m_bed->waitForPresence(b, true, 5000));

        // A is back first and waits until B has left the node it takes.
        dspA.unplug();
        QVERIFY(m_bed->waitForPresence(a, false, 5000));
        QVERIFY(dspA.plug());
        QCOMPARE(HidBackend::list(0x0483, 0x5750, 0x0200).size(), 1);
        dspB.unplug();
        QVERIFY(dspB.plug());
        QVERIFY(m_bed->waitForArrivals(a, 2, 5000));
        QVERIFY(m_bed->waitForArrivals(b, 2, 5000));

        const QList<HidInterfaceInfo> listed = HidBackend::list(0x0483, 0x5750, 0x0200);
        QCOMPARE(listed.size(), 2);
        for (const HidInterfaceInfo &device : listed) {
            const bool atA = device.path == a;
            QCOMPARE(device.port, QString::fromLatin1(atA ? "1-6" : "1-5"));
            QCOMPARE(device.serialNumber, QString::fromLatin1(atA ? "SER-B" : "SER-A"));
        }
        for (const QString &node : {a, b}) {
            std::unique_ptr<HidDevice> device = HidBackend::open(node);
            QVERIFY(device);
            const QByteArray out = QByteArray(1, '\0') + QByteArray(64, node == a ? '\x0a' : '\x0b');
            QCOMPARE(int(device->writeReport(reinterpret_cast<const uchar *>(out.constData()), 1000)), int(HidIoResult::Ok));
        }
        QVERIFY(dspA.waitForReports(1, 5000));
        QVERIFY(dspB.waitForReports(1, 5000));
        QCOMPARE(dspA.receivedReports().first().at(1), '\x0b');
        QCOMPARE(dspB.receivedReports().first().at(1), '\x0a');
    }

private:
    VirtualDsp *dsp(const QString &label)
    {
        m_dsps.push_back(std::make_unique<VirtualDsp>(m_sockets.path(), label));
        return m_dsps.back().get();
    }

    // A plugged DSP behind a node of its own.
    QString add(const QString &label, const HidrawIdentity &identity)
    {
        VirtualDsp *device = dsp(label);
        if (!device->plug())
            return QString();
        return m_bed->add(*device, identity);
    }

    QTemporaryDir m_sockets;
    std::unique_ptr<HidrawTestbed> m_bed;
    std::vector<std::unique_ptr<VirtualDsp>> m_dsps;
};

QTEST_GUILESS_MAIN(HidrawPortsTest)
#include "tst_hidrawports.moc"
