// Which attached device is a DSP come back from a restart: by its port, with its USB serial when it
// has one, elsewhere only by a serial no other device has; never by the node alone.

#include "DeviceIdentity.h"

#include <QtTest>

// Lets the list travel through a QTest column, which stores its values as QVariant.
Q_DECLARE_METATYPE(QList<HidInterfaceInfo>)

class DeviceIdentityTest : public QObject
{
    Q_OBJECT
private slots:
    // Each listed device is given as node, port and serial. The column found holds the expected
    // node, and an empty text means that no device may be taken. The device sought was last seen
    // at /dev/hidraw3, see returnedAmong().
    void returnedAmong_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QList<HidInterfaceInfo>>("listed");
        QTest::addColumn<QString>("found");
        const QString n3 = QStringLiteral("/dev/hidraw3");
        const QString n4 = QStringLiteral("/dev/hidraw4");
        QTest::newRow("same node, same port") << "1-2" << "S1" << QList<HidInterfaceInfo>{{n3, "1-2", "S1"}} << n3;
        QTest::newRow("another node of its port") << "1-2" << "S1" << QList<HidInterfaceInfo>{{n4, "1-2", "S1"}} << n4;
        QTest::newRow("its port, no serial") << "1-2" << "" << QList<HidInterfaceInfo>{{n4, "1-2", ""}} << n4;
        QTest::newRow("another port, its serial") << "1-2" << "S1" << QList<HidInterfaceInfo>{{n4, "3-1", "S1"}} << n4;
        QTest::newRow("another DSP at its node") << "1-2" << "S1" << QList<HidInterfaceInfo>{{n3, "3-1", "S2"}} << "";
        QTest::newRow("another DSP at its port") << "1-2" << "S1" << QList<HidInterfaceInfo>{{n3, "1-2", "S2"}} << "";
        // The star is a mark of this table, not part of the serial. The listed device has a unique
        // S1 now, but a serial that was shared earlier proves nothing.
        QTest::newRow("its serial, shared when the write began")
            << "1-2" << "S1*" << QList<HidInterfaceInfo>{{n4, "3-1", "S1"}} << "";
        QTest::newRow("its serial twice elsewhere")
            << "1-2" << "S1" << QList<HidInterfaceInfo>{{n3, "3-1", "S1"}, {n4, "3-2", "S1"}} << "";
        QTest::newRow("no serial, another port") << "1-2" << "" << QList<HidInterfaceInfo>{{n3, "3-1", ""}} << "";
        // The old node now belongs to a DSP with another serial, so going by the node would pick
        // the wrong one.
        QTest::newRow("swapped nodes")
            << "1-2" << "S1" << QList<HidInterfaceInfo>{{n3, "1-3", "S2"}, {n4, "1-2", "S1"}} << n4;
        QTest::newRow("port unknown: its serial") << "" << "S1" << QList<HidInterfaceInfo>{{n4, "", "S1"}} << n4;
        // The node decides only here, where neither side has a port or a serial to compare.
        QTest::newRow("nothing known: its node") << "" << "" << QList<HidInterfaceInfo>{{n3, "", ""}} << n3;
        QTest::newRow("nothing attached") << "1-2" << "S1" << QList<HidInterfaceInfo>{} << "";
    }
    void returnedAmong()
    {
        QFETCH(QString, port);
        QFETCH(QString, serial);
        QFETCH(QList<HidInterfaceInfo>, listed);
        QFETCH(QString, found);
        DeviceIdentity device;
        device.path = QStringLiteral("/dev/hidraw3");
        device.port = port;
        device.usbSerial = serial;
        // Translates the star into the shared flag and removes it, so S1* becomes serial S1 with
        // usbSerialShared set.
        if (serial.endsWith(QLatin1Char('*'))) { // another device carried it beside this one
            device.usbSerial.chop(1);
            device.usbSerialShared = true;
        }
        // An empty path in the result means that no device was found.
        QCOMPARE(device.returnedAmong(listed).path, found);
    }
};

QTEST_GUILESS_MAIN(DeviceIdentityTest)
#include "tst_deviceidentity.moc"
