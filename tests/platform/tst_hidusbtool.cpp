// The device link's selection, opening and closing rules against virtual devices.

#include "DeviceWatcher.h"
#include "HID_UsbTool.h"
#include "HidBackend.h"
#include "VirtualDeviceFolder.h"
#include "VirtualDsp.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <memory>
#include <vector>

namespace {

// File-wide because a Qt message handler is a plain function pointer and cannot carry an object of
// its own.
QStringList capturedLines;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedLines << message;
}

// QSettings cannot be copied; returning it by value works because C++17 builds the result directly
// in the caller. Objects opened on the same record within one process share their pending changes,
// so each call sees the latest values.
QSettings usbRecord()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("_ZORIX"), QStringLiteral("USB"));
}

QString recordedPath()
{
    return usbRecord().value(QStringLiteral("Path")).toString();
}

} // namespace

// HID_UsbTool keeps its link in static members and in a settings record, which outlive each test.
// The order here is therefore reset in init(), act, then close in cleanup().
class HidUsbToolTest : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_dir = std::make_unique<VirtualDeviceFolder>();
        QVERIFY(m_dir->isValid());
        HID_UsbTool::devicePathList.clear();
        HID_UsbTool::currentDevicePath.clear();
        HID_UsbTool::lastDevicePath.clear();
        HID_UsbTool::deviceIndex = 0;
        // A path left in the record would make the device at that path count as taken, and
        // connectDevice() would skip it, as recordedPathBlocksUntilCleared shows.
        usbRecord().clear();
    }
    void cleanup()
    {
        // A failed check returns from a test before it has taken its handler out again, so that is
        // done first; closing an open link logs a line, which would otherwise still go to
        // capturedLines.
        qInstallMessageHandler(nullptr);
        HID_UsbTool::closeDevice();
        m_dir->detachAll();
    }

    // Both devices are listed but one is opened, and its path goes to three places: the current
    // path, the last path and the settings record. The second device must not even be contacted.
    void twoDevicesFirstFreeOpened()
    {
        VirtualDsp &first = m_dir->add(QStringLiteral("a"));
        VirtualDsp &second = m_dir->add(QStringLiteral("b"));
        QVERIFY(HID_UsbTool::connectDevice());
        QCOMPARE(HID_UsbTool::devicePathList, QStringList({first.path(), second.path()}));
        QCOMPARE(HID_UsbTool::currentDevicePath, first.path());
        QCOMPARE(HID_UsbTool::lastDevicePath, first.path());
        QCOMPARE(recordedPath(), first.path());
        QVERIFY(HID_UsbTool::deviceOpen);
        QVERIFY(first.waitForHost(true, 2000));
        QCOMPARE(second.hostsAccepted(), 0);
    }

    void wrongReleaseIgnored()
    {
        m_dir->add(QStringLiteral("newer"), 0x0201);
        QVERIFY(!HID_UsbTool::findDevices());
        QVERIFY(!HID_UsbTool::connectDevice());
        QVERIFY(HID_UsbTool::currentDevicePath.isEmpty());
        QVERIFY(!HID_UsbTool::deviceOpen);
    }

    void recordedPathBlocksUntilCleared()
    {
        VirtualDsp &only = m_dir->add(QStringLiteral("only"));
        usbRecord().setValue(QStringLiteral("Path"), only.path());
        // The device is attached and nobody has it open; the recorded path by itself makes it
        // count as taken.
        QVERIFY(!HID_UsbTool::isFreePath(only.path()));
        QVERIFY(!HID_UsbTool::connectDevice());
        QCOMPARE(only.hostsAccepted(), 0);

        // Clearing the record is enough: the same device is then free and opens without being
        // plugged in again.
        HID_UsbTool::clearSavedPath();
        QVERIFY(HID_UsbTool::isFreePath(only.path()));
        QVERIFY(HID_UsbTool::connectDevice());
        QCOMPARE(HID_UsbTool::currentDevicePath, only.path());
        QVERIFY(only.waitForHost(true, 2000));
    }

    void deviceIndexOneReopensSecond()
    {
        VirtualDsp &first = m_dir->add(QStringLiteral("a"));
        VirtualDsp &second = m_dir->add(QStringLiteral("b"));
        // The index counts from 0 in the sorted path list, so 1 picks "b" out of "a" and "b".
        HID_UsbTool::deviceIndex = 1;
        QVERIFY(HID_UsbTool::connectDevice());
        QCOMPARE(HID_UsbTool::currentDevicePath, second.path());
        QCOMPARE(HID_UsbTool::lastDevicePath, second.path());
        QCOMPARE(recordedPath(), second.path());
        // The selected device is not opened and let go again on the way (a device still seeing
        // that host would refuse the reopen).
        QVERIFY(second.waitForHost(true, 2000));
        QCOMPARE(first.hostsAccepted(), 0);
        QCOMPARE(second.hostsAccepted(), 1);
    }

    void heldElsewhereIsNotOpened()
    {
        VirtualDsp &busy = m_dir->add(QStringLiteral("busy"));
        busy.setOpenMode(VirtualDsp::OpenMode::Refuse);
        QVERIFY(!HID_UsbTool::connectDevice());
        QVERIFY(HID_UsbTool::currentDevicePath.isEmpty());
        QVERIFY(!HID_UsbTool::deviceOpen);
        // A failed open must leave no path behind, since a recorded path would block the device at
        // the next attempt.
        QVERIFY(recordedPath().isEmpty());

        // Sets the path by hand and calls openDevice() directly, passing over the search, to reach
        // the case of a device that vanished between being found and being opened.
        HID_UsbTool::currentDevicePath = m_dir->filePath(QStringLiteral("0483_5750_0200_gone.sock"));
        QVERIFY(!HID_UsbTool::openDevice());
    }

    void closeOnClosedLinkClearsQuietly()
    {
        // The flags and the record claim a link while no device was opened. Closing must still
        // succeed and reset all three, without the log line that a real close writes.
        HID_UsbTool::deviceOpen = true;
        HID_UsbTool::linkActive = true;
        usbRecord().setValue(QStringLiteral("Path"), QStringLiteral("/somewhere"));
        capturedLines.clear();
        qInstallMessageHandler(captureMessage);
        QVERIFY(HID_UsbTool::closeDevice());
        qInstallMessageHandler(nullptr);
        QVERIFY(!HID_UsbTool::deviceOpen);
        QVERIFY(!HID_UsbTool::linkActive);
        QVERIFY(!usbRecord().contains(QStringLiteral("Path")));
        QCOMPARE(capturedLines, QStringList());
    }

    void closeOpenLinkLogsAndReleases()
    {
        VirtualDsp &dsp = m_dir->add(QStringLiteral("open"));
        QVERIFY(HID_UsbTool::connectDevice());
        HID_UsbTool::linkActive = true;
        // Marks one byte in each shared buffer; both must read 0 after closing, so that no old
        // report data reaches the next link.
        HID_UsbTool::inputReport[3] = 0x33;
        HID_UsbTool::outputReport[4] = 0x44;
        capturedLines.clear();
        qInstallMessageHandler(captureMessage);
        QVERIFY(HID_UsbTool::closeDevice());
        qInstallMessageHandler(nullptr);
        QCOMPARE(capturedLines, QStringList({QStringLiteral("~~~~~~~~~~CloseUSB~~~~~~~~~ 0")}));
        QVERIFY(!HID_UsbTool::deviceOpen);
        QVERIFY(!HID_UsbTool::linkActive);
        QVERIFY(recordedPath().isEmpty());
        QCOMPARE(int(HID_UsbTool::inputReport[3]), 0);
        QCOMPARE(int(HID_UsbTool::outputReport[4]), 0);
        QVERIFY(dsp.waitForHost(false, 2000));
        // With the link closed a read answers Lost, not Timeout, although just 10 ms were allowed.
        QCOMPARE(HID_UsbTool::readReport(10), HID_UsbTool::ReportResult::Lost);
    }

    void emptyEnumerationResetsRecord()
    {
        QSettings record = usbRecord();
        record.setValue(QStringLiteral("Path"), QStringLiteral("/old"));
        // An unrelated key, to show that the record is emptied as a whole: afterwards "Name" is
        // the single key left, and neither "Path" nor "Other" survives.
        record.setValue(QStringLiteral("Other"), 7);
        record.sync();
        // Stale state set by hand. Finding no device must reset the open flag and the list as well
        // as the record.
        HID_UsbTool::deviceOpen = true;
        HID_UsbTool::devicePathList = QStringList{QStringLiteral("/old")};
        QVERIFY(!HID_UsbTool::findDevices());
        QVERIFY(HID_UsbTool::devicePathList.isEmpty());
        QVERIFY(!HID_UsbTool::deviceOpen);
        const QSettings after = usbRecord();
        QCOMPARE(after.allKeys(), QStringList({QStringLiteral("Name")}));
        QCOMPARE(after.value(QStringLiteral("Name")).toString(), QStringLiteral("ZORIX"));
    }

    void reportIo()
    {
        // Without a link, writing says Lost at once; the device is attached after this.
        QCOMPARE(HID_UsbTool::writeReport(10), HID_UsbTool::ReportResult::Lost);
        VirtualDsp &dsp = m_dir->add(QStringLiteral("io"));
        QVERIFY(HID_UsbTool::connectDevice());

        HID_UsbTool::outputReport[0] = 0x09; // the report id always goes out as 0
        HID_UsbTool::outputReport[1] = 0x04;
        QCOMPARE(HID_UsbTool::writeReport(1000), HID_UsbTool::ReportResult::Ok);
        QVERIFY(dsp.waitForReports(1, 2000));
        QByteArray expected(65, '\0');
        expected[1] = '\x04';
        // Compares all 65 bytes, so besides the id being forced from 0x09 to 0, this also fails if
        // an earlier test's data is still in outputReport.
        QCOMPARE(dsp.receivedReports().first(), expected);

        // Two bytes without an id land from index 1 on, index 0 being the id's place.
        dsp.queueInputReport(QByteArray("\xAA\xBB", 2));
        QCOMPARE(HID_UsbTool::readReport(2000), HID_UsbTool::ReportResult::Ok);
        QCOMPARE(int(HID_UsbTool::inputReport[1]), 0xAA);
        QCOMPARE(int(HID_UsbTool::inputReport[2]), 0xBB);
        QCOMPARE(HID_UsbTool::readReport(20), HID_UsbTool::ReportResult::Timeout);

        dsp.queueInputReport(QByteArray("\x01", 1));
        std::promise<void> sent;
        // Runs after the report queued above it, so the report has been sent when purge() is
        // called and the timeout that follows means it was dropped, not late.
        dsp.queueAction([&sent] { sent.set_value(); });
        sent.get_future().wait();
        HID_UsbTool::purge();
        QCOMPARE(HID_UsbTool::readReport(20), HID_UsbTool::ReportResult::Timeout);

        dsp.queueUnplug(50);
        QCOMPARE(HID_UsbTool::readReport(5000), HID_UsbTool::ReportResult::Lost);
        // After the loss is seen by a read, writes fail in the same way; the link does not reopen
        // by itself.
        QCOMPARE(HID_UsbTool::writeReport(1000), HID_UsbTool::ReportResult::Lost);
    }

    void notificationsForVirtualDevices()
    {
        HID_UsbTool::registerDeviceNotify();
        DeviceWatcher *watcher = HID_UsbTool::deviceWatcher();
        QVERIFY(watcher);
        // Registering again must keep the existing watcher. A second one would announce each
        // device twice.
        HID_UsbTool::registerDeviceNotify();
        QCOMPARE(HID_UsbTool::deviceWatcher(), watcher);
        QSignalSpy arrived(watcher, &DeviceWatcher::deviceArrived);
        QSignalSpy removed(watcher, &DeviceWatcher::deviceRemoved);
        VirtualDsp &dsp = m_dir->add(QStringLiteral("plugged"));
        QVERIFY(arrived.wait(2000));
        QCOMPARE(arrived.first().first().toString(), dsp.path());
        dsp.unplug();
        QVERIFY(removed.wait(2000));
        QCOMPARE(removed.first().first().toString(), dsp.path());
        // No other line in this class deletes the watcher, and without this it would go on
        // watching during later tests.
        delete watcher;
    }

private:
    std::unique_ptr<VirtualDeviceFolder> m_dir;
};

QTEST_GUILESS_MAIN(HidUsbToolTest)
#include "tst_hidusbtool.moc"
