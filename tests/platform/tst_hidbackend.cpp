// HID platform layer: enumeration, exclusive open, timed report I/O and notifications, against
// virtual devices on real sockets (and the hidraw open path on plain files).

#include "DeviceWatcher.h"
#include "DeviceWriteClaim.h"
#include "HidBackend.h"
#include "HidrawDevice.h"
#include "VirtualDeviceFolder.h"
#include "VirtualHidFolder.h"
#include "common/AsNobody.h"
#include "common/ForeignWriteClaim.h"
#include "VirtualDsp.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

namespace {

// Runs its checks through QtTest macros, which on failure record it and return from this helper
// alone, so the calling test goes on to its next line. The bytes reach the disk when the local
// QFile closes on return, before a caller looks at the file.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Builds a full 65-byte report: the id, then 64 data bytes with the first one chosen. report(0,
// '\x11') is 00 11, then 62 zeros, then 5a. The closing 0x5a shows in comparisons whether the last
// byte really crossed the socket, which a zero could not.
QByteArray report(char id, char first)
{
    QByteArray bytes(65, '\0');
    bytes[0] = id;
    bytes[1] = first;
    bytes[64] = '\x5a';
    return bytes;
}

} // namespace

class HidBackendTest : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this before each test function and each data row, so no row sees devices or
    // side files of another. The new folder is built before the assignment destroys the previous
    // one.
    void init()
    {
        m_dir = std::make_unique<VirtualDeviceFolder>();
        QVERIFY(m_dir->isValid());
    }
    // Runs after failed rows too. The variable is dropped because missingFolderIsPolled points it
    // at another folder, and that value must not reach the next test.
    void cleanup()
    {
        m_dir->detachAll();
        qunsetenv("ZORIX_VIRTUAL_HID_DIR");
    }

    void enumeration_data()
    {
        QTest::addColumn<QStringList>("devices"); // "release:label"
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("none") << QStringList{} << QStringList{};
        // Names compare by byte value: 'B' is 0x42, 'a' 0x61 and 'b' 0x62. The devices are added
        // in a different order from the expected one, so neither creation order nor a case-blind
        // sort would pass.
        QTest::newRow("two, byte order of names") << QStringList{"0200:b", "0200:B", "0200:a-2"}
                                                  << QStringList{"B", "a-2", "b"};
        QTest::newRow("release 0201 ignored") << QStringList{"0201:new", "0200:old"} << QStringList{"old"};
        QTest::newRow("only a wrong release") << QStringList{"0100:x"} << QStringList{};
    }
    void enumeration()
    {
        QFETCH(QStringList, devices);
        QFETCH(QStringList, expected);
        for (const QString &device : devices) {
            // "0201:new" gives the label "new" and release 0x0201. Base 16 matters: read as
            // decimal, "0201" would be 0x00c9 and the row would test another release.
            const QStringList parts = device.split(':');
            m_dir->add(parts[1], quint16(parts[0].toUInt(nullptr, 16)));
        }
        // Neither another identity, a plain file with a device name nor a stray name counts.
        m_dir->add(QStringLiteral("other"), 0x0200, 0x1234);
        // The name matches the wanted identity in full, so the file type alone can rule this entry
        // out.
        QFile plain(m_dir->filePath("0483_5750_0200_plain.sock"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        QFile(m_dir->filePath("readme.txt")).open(QIODevice::WriteOnly);

        // Expected labels become full paths here, "B" turning into 0483_5750_0200_B.sock in the
        // device folder. Comparing whole lists checks order and absence of extras at once.
        QStringList expectedPaths;
        for (const QString &label : expected)
            expectedPaths << m_dir->filePath("0483_5750_0200_" + label + ".sock");
        QCOMPARE(HidBackend::enumerate(0x0483, 0x5750, 0x0200), expectedPaths);
    }

    // A virtual device's port and USB serial come from the side file beside its socket; without
    // one, or with one that is refused, the port is its label and the serial empty.
    void usbSideOfVirtualDevices_data()
    {
        QTest::addColumn<QByteArray>("side"); // "-": none
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("serial");
        // "port=1-4\n" and this line are 4 KiB together.
        const QByteArray padding = "note=" + QByteArray(4096 - 9 - 6, 'x') + '\n';
        QTest::newRow("none") << QByteArray("-") << "dsp" << "";
        QTest::newRow("port and serial") << QByteArray("port=1-2.3\nserial=ZX0001\n") << "1-2.3" << "ZX0001";
        // The last line counts without a newline, and a missing port falls back to the label
        // without taking the serial with it.
        QTest::newRow("serial only, no line end") << QByteArray("serial=Ünïcode 7") << "dsp" << "Ünïcode 7";
        QTest::newRow("empty") << QByteArray() << "dsp" << "";
        // A line without '=', one with an empty key and one with an unknown key are skipped one by
        // one; the good port line after them still counts. Compare the rows below, where one bad
        // byte discards the whole file.
        QTest::newRow("unknown lines ignored")
            << QByteArray("# made by hand\nvendor=acme\nport\n=x\nport=3-1\n") << "3-1" << "";
        // 9 bytes of port line, 5 of "note=", 4081 of 'x' and a newline make exactly 4096, which
        // is still accepted. The next row adds one byte, and then even the valid port line at the
        // top is ignored.
        QTest::newRow("4 KiB") << "port=1-4\n" + padding << "1-4" << "";
        QTest::newRow("one byte more") << "port=1-4\n" + padding + 'x' << "dsp" << "";
        // The port line is good by itself, yet "dsp" is expected: a control character in one value
        // refuses the file as a whole, not just that value.
        QTest::newRow("escape in a value") << QByteArray("port=1-2\nserial=\x1b]0;owned\x07\n") << "dsp" << "";
        QTest::newRow("carriage return") << QByteArray("port=1-2\r\n") << "dsp" << "";
        // The explicit length of 11 keeps the bytes after the NUL. Without it the array would end
        // at "port=1-2", a valid file, and the row would see port 1-2.
        QTest::newRow("NUL in a value") << QByteArray("port=1-2\0x\n", 11) << "dsp" << "";
        QTest::newRow("not UTF-8") << QByteArray("port=1-\xff\n") << "dsp" << "";
    }
    // Asks for the same device twice, by listing and by path, since both ways must agree on port
    // and serial, fallbacks included.
    void usbSideOfVirtualDevices()
    {
        QFETCH(QByteArray, side);
        QFETCH(QString, port);
        QFETCH(QString, serial);
        VirtualDsp &dsp = m_dir->add(QStringLiteral("dsp"));
        // "-" means that no file is written. The "empty" row does write one, of zero bytes, so a
        // missing and an empty side file are tested apart.
        if (side != "-")
            writeFile(VirtualHidFolder::usbFilePath(dsp.path()), side);
        const QList<HidInterfaceInfo> listed = HidBackend::list(0x0483, 0x5750, 0x0200);
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().path, dsp.path());
        QCOMPARE(listed.first().port, port);
        QCOMPARE(listed.first().serialNumber, serial);
        const HidInterfaceInfo described = HidBackend::describe(dsp.path());
        QCOMPARE(described.path, dsp.path());
        QCOMPARE(described.port, port);
        QCOMPARE(described.serialNumber, serial);
    }

    // The simulator writes its side file before its socket appears and removes it after the socket
    // has gone; a restart under a return label keeps port and serial at the new path.
    void simulatorWritesItsUsbSide()
    {
        // Built directly, not through m_dir->add(), which would attach the device at once; the
        // identity has to be set before plug() for the side file to carry it.
        VirtualDsp dsp(m_dir->path(), QStringLiteral("a"));
        dsp.setUsbIdentity(QStringLiteral("1-2.3"), QStringLiteral("ZX0001"));
        const QString first = dsp.path();
        DeviceWatcher watcher;
        QSignalSpy arrived(&watcher, &DeviceWatcher::deviceArrived);
        QSignalSpy removed(&watcher, &DeviceWatcher::deviceRemoved);
        HidInterfaceInfo seen;
        // Describes the device inside the arrival signal itself. Doing it after the wait would
        // also pass if the side file were written late; here it must be readable the moment the
        // path is announced.
        connect(&watcher, &DeviceWatcher::deviceArrived, this, [&seen](const QString &path) {
            seen = HidBackend::describe(path);
        });
        QVERIFY(dsp.plug());
        QVERIFY(arrived.wait(2000));
        QCOMPARE(seen.port, QStringLiteral("1-2.3"));
        QCOMPARE(seen.serialNumber, QStringLiteral("ZX0001"));

        dsp.setReturnLabel(QStringLiteral("b"));
        QCOMPARE(dsp.path(), first); // until it is back
        dsp.queueRestart(0, 0);
        QVERIFY(removed.wait(2000));
        QCOMPARE(removed.first().at(0).toString(), first);
        // The first arrival is still in the spy, so the restart makes two. The second may already
        // have come while the test waited for the removal, and a plain wait() would then sit out
        // its timeout; polling the count handles both cases.
        QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 2, 2000);
        const QString second = arrived.last().at(0).toString();
        QCOMPARE(second, m_dir->filePath(QStringLiteral("0483_5750_0200_b.sock")));
        QCOMPARE(dsp.path(), second);
        QCOMPARE(seen.path, second);
        QCOMPARE(seen.port, QStringLiteral("1-2.3"));
        QCOMPARE(seen.serialNumber, QStringLiteral("ZX0001"));
        QVERIFY(!QFile::exists(VirtualHidFolder::usbFilePath(first)));

        // Nothing is waited for after this call: both files must be gone by the time it returns.
        dsp.unplug();
        QVERIFY(!QFile::exists(second));
        QVERIFY(!QFile::exists(VirtualHidFolder::usbFilePath(second)));
        // A path with no device behind it is reported through an empty path in the result.
        QVERIFY(HidBackend::describe(second).path.isEmpty());
    }

    // A side file that is a link, a FIFO, a folder or another user's is not read (and the FIFO,
    // with no writer, holds nobody up): the device is listed, opened and described as without one.
    void hostileUsbSideIgnored_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to a good file") << "link";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("another user's") << "foreign";
    }
    void hostileUsbSideIgnored()
    {
        QFETCH(QString, kind);
        // The effective user id decides whether chown() to another user is permitted, so that is
        // the one tested.
        if (kind == QLatin1String("foreign") && ::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        VirtualDsp &dsp = m_dir->add(QStringLiteral("dsp"));
        const QByteArray side = QFile::encodeName(VirtualHidFolder::usbFilePath(dsp.path()));
        const QString good = m_dir->filePath(QStringLiteral("good.txt"));
        // Valid content under a name that is no device's. If the link were followed, port 1-9
        // would show up in place of the label.
        writeFile(good, "port=1-9\nserial=STOLEN\n");
        if (kind == QLatin1String("link"))
            QCOMPARE(::symlink(QFile::encodeName(good).constData(), side.constData()), 0);
        else if (kind == QLatin1String("dangling"))
            QCOMPARE(::symlink("nowhere", side.constData()), 0);
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(side.constData(), 0600), 0);
        else if (kind == QLatin1String("folder"))
            QCOMPARE(::mkdir(side.constData(), 0700), 0);
        else {
            // The content is valid, and this row runs as root, who can read the file whoever owns
            // it. A failed open therefore cannot cause the refusal; the owner has to be compared.
            writeFile(QFile::decodeName(side), "port=1-9\nserial=STOLEN\n");
            QCOMPARE(::chown(side.constData(), 65534, 65534), 0);
        }

        const QList<HidInterfaceInfo> listed = HidBackend::list(0x0483, 0x5750, 0x0200);
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().port, QStringLiteral("dsp"));
        QCOMPARE(listed.first().serialNumber, QString());
        QCOMPARE(HidBackend::describe(dsp.path()).port, QStringLiteral("dsp"));
        // The handle is a temporary and is released at the end of the statement; a refused side
        // file must not stop the device from opening.
        QVERIFY(HidBackend::open(dsp.path()));
    }

    // Walks through the reasons an open can fail and checks that the caller can tell them apart:
    // Held when someone else has the device, Missing when nothing is at the path. The reason
    // pointer may be left out.
    void openAnswers()
    {
        VirtualDsp &held = m_dir->add(QStringLiteral("held"));
        auto first = HidBackend::open(held.path());
        QVERIFY(first);
        // The device notes its host on its own side of the socket, so the test waits for that
        // before trying a second one; otherwise the refusal count could depend on timing.
        QVERIFY(held.waitForHost(true, 2000));
        HidOpenFailure why = HidOpenFailure::None;
        QVERIFY2(!HidBackend::open(held.path(), &why), "a second host must be refused");
        QCOMPARE(held.hostsRefused(), 1);
        QCOMPARE(why, HidOpenFailure::Held); // said so, for a message naming the holder

        // Here the device itself turns hosts away and this process holds no handle to it, yet the
        // reason is Held as well.
        VirtualDsp &busy = m_dir->add(QStringLiteral("busy"));
        busy.setOpenMode(VirtualDsp::OpenMode::Refuse);
        QVERIFY(!HidBackend::open(busy.path(), &why));
        QCOMPARE(why, HidOpenFailure::Held);

        QVERIFY(!HidBackend::open(m_dir->filePath("0483_5750_0200_gone.sock"), &why));
        QCOMPARE(why, HidOpenFailure::Missing);
        QVERIFY(!HidBackend::open(QString()));
        // Outside the device folder nothing is opened, even a live device socket.
        QTemporaryDir elsewhere;
        // This device is plugged in and would answer. The zero count at the end shows that the
        // path was rejected before any connection was made.
        VirtualDsp stranger(elsewhere.path(), QStringLiteral("x"));
        QVERIFY(stranger.plug());
        QVERIFY(!HidBackend::open(stranger.path()));
        QCOMPARE(stranger.hostsAccepted(), 0);
    }

    // A device another process is writing is refused as held, also while nobody has it open (its
    // restarts), and is free again as soon as that process ends, however it ends.
    void deviceBeingWrittenElsewhereIsHeld()
    {
        VirtualDsp &dsp = m_dir->add(QStringLiteral("written"));
        ForeignWriteClaim writer;
        QVERIFY(writer.start(dsp.path()));

        HidOpenFailure why = HidOpenFailure::None;
        QVERIFY(!HidBackend::open(dsp.path(), &why));
        QCOMPARE(why, HidOpenFailure::Held);
        // Zero accepted and zero refused means the claim is looked up before the socket is
        // touched, so a device in the middle of being written is not disturbed.
        QCOMPARE(dsp.hostsAccepted() + dsp.hostsRefused(), 0); // not even asked
        QVERIFY(!DeviceWriteClaim(dsp.path()).isHeld());
        QVERIFY2(HidBackend::open(m_dir->add(QStringLiteral("other")).path()), "other devices stay free");

        // The claim below is taken with no wait in between, so the release must already be in
        // effect when kill() returns.
        writer.kill();
        {
            // This process's own claim keeps nobody but others out.
            const DeviceWriteClaim claim(dsp.path());
            QVERIFY(claim.isHeld());
            // A claim is exclusive inside one process too: a second object for the same path does
            // not get it. Opening is another matter, and the next line succeeds under this
            // process's own claim.
            QVERIFY(!DeviceWriteClaim(dsp.path()).isHeld());
            QVERIFY(HidBackend::open(dsp.path()));
        }
        QVERIFY(!DeviceWriteClaim::claimedElsewhere(dsp.path()));
    }

    // The device takes the connection but gives no answer, so open() has to give up by itself. The
    // lower bound of 900 ms shows that it did wait about a second; the upper one of 3000 ms leaves
    // room for a loaded machine.
    void silentDeviceRefusedAfterOneSecond()
    {
        VirtualDsp &silent = m_dir->add(QStringLiteral("silent"));
        silent.setOpenMode(VirtualDsp::OpenMode::Silent);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!HidBackend::open(silent.path()));
        QVERIFY2(clock.elapsed() >= 900 && clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    }

    void reportsBothWays()
    {
        VirtualDsp &dsp = m_dir->add(QStringLiteral("io"));
        auto device = HidBackend::open(dsp.path());
        QVERIFY(device);

        const QByteArray out = report(0, '\x04');
        QCOMPARE(device->writeReport(reinterpret_cast<const unsigned char *>(out.constData()), 1000), HidIoResult::Ok);
        // Ok from writeReport says the bytes were handed over, not that the other end has read
        // them, hence this wait before looking at what arrived.
        QVERIFY(dsp.waitForReports(1, 2000));
        QCOMPARE(dsp.receivedReports().first(), out);

        // The device's report id is not handed over: byte 0 is always 0.
        dsp.queueInputReport(report('\x07', '\x11'));
        // Two bytes without an id: they land at in[1] and in[2], and the rest is filled with
        // zeros. The buffer is not cleared between the reads and in[64] held 0x5a from the first
        // report, so the later check for 0 proves the filling.
        dsp.queueInputReport(QByteArray("\x22\x33", 2), 50);
        unsigned char in[65];
        QCOMPARE(device->readReport(in, 2000), HidIoResult::Ok);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(in), 65), report(0, '\x11'));
        QCOMPARE(device->readReport(in, 2000), HidIoResult::Ok);
        QCOMPARE(int(in[0]), 0);
        QCOMPARE(int(in[1]), 0x22);
        QCOMPARE(int(in[2]), 0x33);
        QCOMPARE(int(in[64]), 0);
        QCOMPARE(device->readReport(in, 50), HidIoResult::Timeout);
    }

    void purgeDropsWaitingInput()
    {
        VirtualDsp &dsp = m_dir->add(QStringLiteral("purge"));
        auto device = HidBackend::open(dsp.path());
        QVERIFY(device);
        for (char i = 1; i <= 3; ++i)
            dsp.queueInputReport(report(0, i));
        std::promise<void> sent;
        // Queued after the three reports, so it runs once they have been sent. Without this point
        // of order, purge() could run before reports 2 and 3 were on their way, and they would
        // turn up later.
        dsp.queueAction([&sent] { sent.set_value(); });
        sent.get_future().wait();

        unsigned char in[65];
        QCOMPARE(device->readReport(in, 2000), HidIoResult::Ok);
        QCOMPARE(int(in[1]), 1);
        // Reports 2 and 3 are waiting now and must vanish, so the next read times out. Report 9,
        // sent afterwards, has to come through: purging drops what is waiting and leaves the
        // device usable.
        device->purge();
        QCOMPARE(device->readReport(in, 100), HidIoResult::Timeout);
        dsp.queueInputReport(report(0, 9));
        QCOMPARE(device->readReport(in, 2000), HidIoResult::Ok);
        QCOMPARE(int(in[1]), 9);
    }

    void unplugGivesLost_data()
    {
        QTest::addColumn<bool>("reading");
        QTest::newRow("during a read") << true;
        QTest::newRow("then a write") << false;
    }
    void unplugGivesLost()
    {
        QFETCH(bool, reading);
        VirtualDsp &dsp = m_dir->add(QStringLiteral("gone"));
        auto device = HidBackend::open(dsp.path());
        QVERIFY(device);
        unsigned char buffer[65] = {};
        QElapsedTimer clock;
        clock.start();
        if (reading) {
            // The unplug comes while the read below is waiting. That read may take 10 s, so ending
            // in under 5 s shows that the loss woke it, not its timeout.
            dsp.queueUnplug(100);
            QCOMPARE(device->readReport(buffer, 10000), HidIoResult::Lost);
            QVERIFY(clock.elapsed() < 5000);
        } else {
            dsp.unplug();
            // Writing into a closed socket must report the loss, not raise SIGPIPE.
            HidIoResult result = HidIoResult::Ok;
            // A write may still return Ok before the loss is noticed, so up to 20 are tried and
            // the first other result ends the loop. That result must be Lost.
            for (int i = 0; i < 20 && result == HidIoResult::Ok; ++i)
                result = device->writeReport(buffer, 1000);
            QCOMPARE(result, HidIoResult::Lost);
        }
        // Loss is lasting: a later read says Lost again, not Timeout, so a caller cannot mistake a
        // vanished device for a quiet one.
        QCOMPARE(device->readReport(buffer, 100), HidIoResult::Lost);
    }

    void closeWakesWaitingRead()
    {
        VirtualDsp &dsp = m_dir->add(QStringLiteral("close"));
        std::shared_ptr<HidDevice> device = HidBackend::open(dsp.path());
        QVERIFY(device);
        QElapsedTimer clock;
        clock.start();
        // The lambda holds its own shared_ptr copy, so the device outlives the read whatever this
        // function does. std::launch::async forces a separate thread; a deferred call would start
        // in read.get(), after close(), and no waiting read would be tested.
        std::future<HidIoResult> read = std::async(std::launch::async, [device] {
            unsigned char buffer[65];
            return device->readReport(buffer, 10000);
        });
        // Gives the other thread time to get into readReport, so that close() meets a read already
        // waiting.
        QTest::qWait(100);
        QCOMPARE(device->close(), 0);
        QCOMPARE(read.get(), HidIoResult::Lost);
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(dsp.waitForHost(false, 2000));
        // Closing twice is allowed and returns 0 both times.
        QCOMPARE(device->close(), 0);
    }

    // A plain file stands for the device node, so this covers opening and locking but no report
    // traffic. The handle used to create the file is closed first, leaving HidrawDevice as its one
    // opener.
    void hidrawOpenIsExclusive()
    {
        QFile node(m_dir->filePath("hidraw-node"));
        QVERIFY(node.open(QIODevice::WriteOnly));
        node.close();
        auto first = HidrawDevice::open(node.fileName());
        QVERIFY(first);
        HidOpenFailure why = HidOpenFailure::None;
        QVERIFY2(!HidrawDevice::open(node.fileName(), &why), "the lock must keep a second opener out");
        QCOMPARE(why, HidOpenFailure::Held);
        // Releasing the handle must drop the lock with it; the open on the next line would
        // otherwise fail as Held.
        first.reset();
        QVERIFY(HidrawDevice::open(node.fileName()));
        QVERIFY(!HidrawDevice::open(m_dir->filePath("hidraw-missing")));
    }

    // A node the user may not open (no udev rule installed) is named in a debug line with the fix.
    void hidrawPermissionDeniedIsExplained()
    {
        QFile node(m_dir->filePath("hidraw-root-only"));
        QVERIFY(node.open(QIODevice::WriteOnly));
        node.close();
        QVERIFY(node.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // The check runs as an unprivileged user, because root would get past the 0600 mode. The
        // order inside the condition counts: && evaluates left to right, so open() has run, and
        // logged, before the lines are searched.
        QVERIFY(holdsAsNobody([&node](const QByteArray &lines) {
            return !HidrawDevice::open(node.fileName()) && lines.contains("permission denied")
                   && lines.contains("70-zorix-dsp.rules") && lines.contains(node.fileName().toUtf8());
        }));
    }

    void usbEnumerationWithoutDevices()
    {
        qunsetenv("ZORIX_VIRTUAL_HID_DIR");
        QVERIFY(!HidBackend::usesVirtualDevices());
        // Whatever is attached, nothing else than the DSP identity is listed.
        const QStringList paths = HidBackend::enumerate(0x0483, 0x5750, 0x0200);
        // The machine running the test may have a real device or none, so the list may be empty
        // and its length is not checked.
        for (const QString &path : paths)
            QVERIFY(path.startsWith("/dev/"));
        DeviceWatcher watcher;
        QVERIFY(watcher.source() != DeviceWatcher::Source::Folder);
    }

    void handlerUnplugsMidExchange()
    {
        // A device that drops off the bus as soon as it is spoken to.
        struct Unplugging : VirtualDspHandler {
            // Calls unplug() from inside the device's own report handler, so detaching must work
            // while a report is still being handled.
            void outputReport(const QByteArray &, VirtualDsp &device) override { device.unplug(); }
        };
        VirtualDsp &dsp = m_dir->add(QStringLiteral("flaky"));
        dsp.setHandler(std::make_shared<Unplugging>());
        auto device = HidBackend::open(dsp.path());
        QVERIFY(device);
        unsigned char buffer[65] = {};
        // The report did reach the device, so the write succeeds; the loss shows in the read that
        // waits for the answer.
        QCOMPARE(device->writeReport(buffer, 1000), HidIoResult::Ok);
        QCOMPARE(device->readReport(buffer, 5000), HidIoResult::Lost);
        QVERIFY(!dsp.isPlugged());
        QVERIFY(!QFile::exists(dsp.path()));
        // Attached again under the same name, it serves a new host.
        QVERIFY(dsp.plug());
        // The handle from the first connection still exists here. It is dead, so it must not count
        // as a host holding the device.
        QVERIFY(HidBackend::open(dsp.path()));
    }

    void folderNotifications()
    {
        // The watcher and both spies exist before the device is attached, so its arrival cannot be
        // missed.
        DeviceWatcher watcher;
        QCOMPARE(watcher.source(), DeviceWatcher::Source::Folder);
        QSignalSpy arrived(&watcher, &DeviceWatcher::deviceArrived);
        QSignalSpy removed(&watcher, &DeviceWatcher::deviceRemoved);

        VirtualDsp &dsp = m_dir->add(QStringLiteral("hotplug"));
        QVERIFY(arrived.wait(2000));
        // takeFirst() empties the spy again, so the count of 1 after the restart stands for the
        // restart alone. The unrelated notes.txt would raise it if it were reported.
        QCOMPARE(arrived.takeFirst().at(0).toString(), dsp.path());

        QFile(m_dir->filePath("notes.txt")).open(QIODevice::WriteOnly);
        // A restart is a removal followed by an arrival under the same name, however quick.
        dsp.queueRestart(0, 0);
        QVERIFY(removed.wait(2000));
        QCOMPARE(removed.takeFirst().at(0).toString(), dsp.path());
        QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), 1, 2000);
        QCOMPARE(arrived.takeFirst().at(0).toString(), dsp.path());

        dsp.unplug();
        QVERIFY(removed.wait(2000));
        QCOMPARE(removed.takeFirst().at(0).toString(), dsp.path());
        // Leaves time for late or doubled signals before both spies are checked for being empty.
        QTest::qWait(50);
        QVERIFY(arrived.isEmpty());
        QVERIFY(removed.isEmpty());
    }

    void missingFolderIsPolled()
    {
        // Just a name so far: the folder does not exist when the watcher is built, and nothing in
        // this test creates it except the device being plugged in.
        const QString later = m_dir->filePath("later");
        qputenv("ZORIX_VIRTUAL_HID_DIR", later.toLocal8Bit());
        DeviceWatcher watcher;
        QSignalSpy arrived(&watcher, &DeviceWatcher::deviceArrived);
        VirtualDsp dsp(later, QStringLiteral("late"));
        QVERIFY(dsp.plug());
        QVERIFY(arrived.wait(3000));
        QCOMPARE(arrived.takeFirst().at(0).toString(), dsp.path());
    }

private:
    // Owns the devices handed out by add(); the tests keep references and delete none of them.
    std::unique_ptr<VirtualDeviceFolder> m_dir;
};

// Starts a QCoreApplication without a GUI, so the tests run without a display yet have the event
// loop that the signal spies wait in.
QTEST_GUILESS_MAIN(HidBackendTest)
#include "tst_hidbackend.moc"
