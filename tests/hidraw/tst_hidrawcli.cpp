// zorix-cli on the hub's Linux device path: its list and a firmware write into every device, on
// virtual DSPs behind emulated hidraw nodes.

#include "CatalogueCache.h"
#include "DspFirmwareUpdateHandler.h"
#include "HidrawTestbed.h"
#include "VirtualDsp.h"
#include "appglobals.h"
#include "common/CliDspConfig.h"
#include "common/JsonLists.h"
#include "common/TestFirmware.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Default for both addDevice() and startCli(), so a virtual DSP and the command that restarts it
// work with the same pause. A test that changes one side has to change the other.
constexpr int RestartPauseMs = 1500;

} // namespace

// The slots depend on their order: listsBothNodes() expects the versions from before flashAll(),
// and twoCommandsOnSwappedNodes() throws away the bed and DSPs the other two share, so it comes
// last.
class HidrawCliTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!HidrawTestbed::available())
            QSKIP("not running under umockdev's preload (umockdev-wrapper)");
        // The QSignalSpy in finishCli() stores the arguments of QProcess::finished as QVariants,
        // which needs this type registered.
        qRegisterMetaType<QProcess::ExitStatus>();
        QVERIFY(m_sockets.isValid());
        // The version a DSP reports begins with its model's mcuVersion: "DSP12P20-01" belongs to
        // "DSP12P20" and so lists as ZX-DSP12 Pro, "DSP48A1V203" to "DSP48A1V".
        QJsonArray models;
        models << QJsonObject{{"macName", "ZX-DSP12 Pro"}, {"mcuVersion", "DSP12P20"}, {"version", "1.2.0"}}
               << QJsonObject{{"macName", "ZX-DSP48"}, {"mcuVersion", "DSP48A1V"}, {"version", "2.0.0"}};
        CatalogueCache::apply(models, true);
        hubSettings(QStringLiteral("setting")).setValue(QStringLiteral("langID"), 1);
        m_bed = std::make_unique<HidrawTestbed>();
        m_nodes << addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01") << addDevice(QStringLiteral("b"), 0xFF, "DSP48A1V203");
        // A node appears only once its DSP has accepted the bridge, so a command started without
        // this wait could miss a device.
        for (const QString &node : qAsConst(m_nodes))
            QVERIFY(m_bed->waitForPresence(node, true, 5000));
    }

    void cleanupTestCase()
    {
        // The bed's nodes are linked to the DSPs, so it ends first. Left to the members' own
        // destruction the DSPs would go first, as m_devices is declared after m_bed.
        m_bed.reset();
        m_devices.clear();
    }

    void listsBothNodes()
    {
        const QJsonObject answer = cli({QStringLiteral("list"), QStringLiteral("--json")});
        const QJsonArray devices = answer.value(QStringLiteral("devices")).toArray();
        QCOMPARE(devices.size(), 2);
        const QJsonObject first = entryWithPath(devices, m_nodes.at(0));
        // The default is true, so an entry without "held" fails here instead of passing as free.
        QCOMPARE(first.value(QStringLiteral("held")).toBool(true), false);
        QCOMPARE(first.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-01"));
        QCOMPARE(first.value(QStringLiteral("model")).toString(), QStringLiteral("ZX-DSP12 Pro"));
        const QJsonObject second = entryWithPath(devices, m_nodes.at(1));
        QCOMPARE(second.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP48A1V203"));
        QCOMPARE(second.value(QStringLiteral("model")).toString(), QStringLiteral("ZX-DSP48"));
        // Where each is plugged, as udev tells it.
        for (int i = 0; i < 2; ++i) {
            const QJsonObject device = entryWithPath(devices, m_nodes.at(i));
            // Neither identity names a port, so each node has its own: /dev/hidraw0 would sit at
            // "1-1". Both DSPs carry the same default serial number, which leaves the port to tell
            // them apart.
            QCOMPARE(device.value(QStringLiteral("port")).toString(), m_bed->port(m_nodes.at(i)));
            QCOMPARE(device.value(QStringLiteral("usbSerial")).toString(), QStringLiteral("ZX0001"));
        }
    }

    // Both devices restart into their update mode and back, each as a new node under its name.
    void flashAll()
    {
        QFile file(m_sockets.filePath(QStringLiteral("fw.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(mcuFile108());
        // Closing flushes the file before the child process opens it.
        file.close();
        const QJsonObject answer = cli({QStringLiteral("flash"), file.fileName(), QStringLiteral("--all"),
                                        QStringLiteral("--force"), QStringLiteral("--yes"), QStringLiteral("--json")});
        QCOMPARE(m_exitCode, 0);
        const QJsonArray devices = answer.value(QStringLiteral("devices")).toArray();
        QCOMPARE(devices.size(), 2);
        // One file goes into both devices, yet each reports a new version of its own: these come
        // from the DSPs' configurations, not from the file. The second one counts down, from 203
        // to 202.
        QCOMPARE(entryWithPath(devices, m_nodes.at(0)).value(QStringLiteral("firmwareVersion")).toString(),
                 QStringLiteral("DSP12P20-02"));
        QCOMPARE(entryWithPath(devices, m_nodes.at(1)).value(QStringLiteral("firmwareVersion")).toString(),
                 QStringLiteral("DSP48A1V202"));
        // Checks what each DSP received, independently of what the command reported; an empty list
        // means no differences.
        for (const Device &device : m_devices)
            QCOMPARE(device.handler->record().verifyAgainst(mcuFile108()), QStringList());
    }

    // Two commands at once on two DSPs that come back from their restart into the update mode at
    // each other's node, as the kernel may number two devices that return together: each command
    // writes its own file into its own DSP, follows it to its new node, and says so.
    void twoCommandsOnSwappedNodes()
    {
        // Reset before the new bed is made, since a plain assignment would build the second while
        // the first still exists. Clearing m_devices makes indexes 0 and 1 below this test's DSPs;
        // m_nodes keeps the old names and is not used here.
        m_bed.reset();
        m_devices.clear();
        m_bed = std::make_unique<HidrawTestbed>();
        HidrawTestbed::Identity first;
        first.serial = QStringLiteral("ZX0101");
        HidrawTestbed::Identity second;
        second.serial = QStringLiteral("ZX0102");
        // Each DSP arrives at the other's node only once that one has left: the commands keep a long
        // pause, so that however far apart they run, each finds its DSP within the pause and its grace.
        constexpr int SwapPauseMs = 10000;
        const QString a = addDevice(QStringLiteral("sa"), 0xFF, "DSP48A1V203", first, SwapPauseMs);
        const QString b = addDevice(QStringLiteral("sb"), 0xFF, "DSP12P20-01", second, SwapPauseMs);
        // Takes effect at the next removals, so it has to be in place before either command
        // restarts its DSP.
        QVERIFY(m_bed->swapOnReturn(a, b));
        QVERIFY(m_bed->waitForPresence(a, true, 5000));
        QVERIFY(m_bed->waitForPresence(b, true, 5000));
        const QByteArray fileA = mcuFile108();
        // Content of its own for the second DSP, so that a mix-up shows: 4 bytes of header and 48
        // * 20 = 960 of pattern, each 0 to 63. It starts 5, 16, 27, 38, 49, 60, then 71 wraps to
        // 7.
        QByteArray fileB("WMCU");
        for (int i = 0; i < 48 * 20; ++i)
            fileB += char((i * 11 + 5) & 0x3F);
        QProcess commandA;
        QProcess commandB;
        startCli(commandA, {QStringLiteral("flash"), writeFile(QStringLiteral("a.bin"), fileA), QStringLiteral("--device"), a,
                            QStringLiteral("--model"), QStringLiteral("ZX-DSP48"), QStringLiteral("--yes"), QStringLiteral("--json")},
                 SwapPauseMs);
        startCli(commandB, {QStringLiteral("flash"), writeFile(QStringLiteral("b.bin"), fileB), QStringLiteral("--device"), b,
                            QStringLiteral("--model"), QStringLiteral("ZX-DSP12 Pro"), QStringLiteral("--yes"), QStringLiteral("--json")},
                 SwapPauseMs);
        // Both commands are already running; waiting for the first runs the event loop, which
        // keeps collecting the second one's output.
        const QJsonObject answerA = finishCli(commandA);
        const QJsonObject answerB = finishCli(commandB);
        // Taken from the processes, as m_exitCode holds only the result of the last finishCli().
        QCOMPARE(commandA.exitCode(), 0);
        QCOMPARE(commandB.exitCode(), 0);
        QCOMPARE(m_devices.at(0).handler->record().verifyAgainst(fileA), QStringList());
        QCOMPARE(m_devices.at(1).handler->record().verifyAgainst(fileB), QStringList());
        const QJsonObject deviceA = answerA.value(QStringLiteral("devices")).toArray().first().toObject();
        const QJsonObject deviceB = answerB.value(QStringLiteral("devices")).toArray().first().toObject();
        QCOMPARE(deviceA.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP48A1V202"));
        // The path is the node after the swap, not the one given with --device.
        QCOMPARE(deviceA.value(QStringLiteral("path")).toString(), b);
        QCOMPARE(deviceB.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-02"));
        QCOMPARE(deviceB.value(QStringLiteral("path")).toString(), a);
    }

private:
    // The handler is shared with the DSP so that a test can read its record after a write.
    struct Device
    {
        std::unique_ptr<VirtualDsp> dsp;
        std::shared_ptr<DspFirmwareUpdateHandler> handler;
    };

    // Returns an empty name when the DSP cannot be plugged, and then keeps nothing in m_devices,
    // or when the bed refuses the identity's port.
    QString addDevice(const QString &label, unsigned char tag, const QByteArray &version,
                      const HidrawTestbed::Identity &identity = {}, int restartPauseMs = RestartPauseMs)
    {
        const DspFirmwareUpdateConfig config = cliDspConfig(tag, version, restartPauseMs);
        Device device;
        device.dsp = std::make_unique<VirtualDsp>(m_sockets.path(), label);
        device.handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device.dsp->setHandler(device.handler);
        if (!device.dsp->plug())
            return QString();
        const QString node = m_bed->add(*device.dsp, identity);
        // Moving the entry leaves the VirtualDsp at its address, as it is held by pointer; the bed
        // was given a reference to it.
        m_devices.push_back(std::move(device));
        return node;
    }

    // The command line as a child: it inherits the preload and the test bed's folder.
    void startCli(QProcess &process, const QStringList &arguments, int restartPauseMs = RestartPauseMs)
    {
        // Read anew at each start, because the test bed can have been replaced since the last
        // command.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"),
                           QStringLiteral("restartPauseMs=%1,tagRetryMs=200,answerLimitMs=3000").arg(restartPauseMs));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"), arguments);
        // A command that asked for input would read end of file instead of waiting for an answer.
        process.closeWriteChannel();
    }
    QJsonObject finishCli(QProcess &process)
    {
        QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        if (!process.waitForStarted() || (process.state() != QProcess::NotRunning && !finished.wait(120000)))
            qWarning("zorix-cli did not end");
        // The exit code means something only after a normal end; a crash counts as -1, which no
        // expected result matches.
        m_exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        const QByteArray err = process.readAllStandardError();
        if (m_exitCode != 0)
            qWarning("%s", err.constData());
        // Output that is not a JSON object gives an empty one, so a caller then finds no devices.
        return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    }
    QJsonObject cli(const QStringList &arguments)
    {
        QProcess process;
        startCli(process, arguments);
        return finishCli(process);
    }
    // The file is closed on return, so its bytes are on disk before startCli(), which takes the
    // path as an argument, launches the command.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(m_sockets.filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        return file.fileName();
    }

    // Holds the DSPs' sockets and the firmware files. Declared first, it is destroyed last, so the
    // folder outlives the DSPs that use it.
    QTemporaryDir m_sockets;
    std::unique_ptr<HidrawTestbed> m_bed;
    std::vector<Device> m_devices;
    QStringList m_nodes;
    int m_exitCode = -1;
};

// The tests need an event loop for QProcess and the signal spies, but no display.
QTEST_GUILESS_MAIN(HidrawCliTest)
#include "tst_hidrawcli.moc"
