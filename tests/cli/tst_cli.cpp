// zorix-cli as a program against virtual DSPs and the vendor simulator: its commands, --json field by
// field, its exit codes, several devices at once and the exclusive open against a running hub.

#include "CatalogueCache.h"
#include "DspFirmwareUpdateHandler.h"
#include "common/VendorSimProcess.h"
#include "VirtualDsp.h"
#include "appglobals.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int RestartPauseMs = 1500;

QByteArray mcuFile()
{
    QByteArray file("WMCU");
    for (int i = 0; i < 104; ++i)
        file += char((i * 7 + 3) & 0x3F);
    return file;
}

QByteArray dspAndMcuFile()
{
    QByteArray file("WDSP");
    file.reserve(0x40004 + 60);
    for (int i = 4; i < 0x40004; ++i)
        file += char((i * 13) & 0x3F);
    QByteArray mcu("WMCU");
    for (int i = 0; i < 52; ++i)
        mcu += char((i * 5) & 0x3F);
    return file + mcu;
}

// One virtual DSP with the update mode, held to the pause the command line is told to keep.
struct Device
{
    std::unique_ptr<VirtualDsp> dsp;
    std::shared_ptr<DspFirmwareUpdateHandler> handler;
    QString path() const { return dsp->path(); }
};

struct CliRun
{
    int exitCode = -1;
    QByteArray out;
    QString err;
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
    QJsonArray devices() const { return json().value(QStringLiteral("devices")).toArray(); }
};

} // namespace

class CliTest : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> deviceDir;
    std::unique_ptr<QTemporaryDir> fileDir;
    std::vector<Device> devices;
    QProcessEnvironment environment;

    Device &addDevice(const QString &label, unsigned char tag, const QByteArray &version,
                      const std::function<void(DspFirmwareUpdateConfig &)> &shape = {})
    {
        DspFirmwareUpdateConfig config;
        config.normal.startTag = tag;
        config.normal.version = version;
        config.newVersion = version.left(9) + "02";
        config.requiredRestartPauseMs = RestartPauseMs;
        config.restartOffMs = 300;
        if (shape)
            shape(config);
        Device device;
        device.dsp = std::make_unique<VirtualDsp>(deviceDir->path(), label);
        device.handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device.dsp->setHandler(device.handler);
        [&] { QVERIFY(device.dsp->plug()); }();
        devices.push_back(std::move(device));
        return devices.back();
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(fileDir->filePath(name));
        [&] { QVERIFY(file.open(QIODevice::WriteOnly)); }();
        file.write(bytes);
        return file.fileName();
    }

    CliRun cli(const QStringList &arguments, int timeoutMs = 120000)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"), arguments);
        QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        [&] { QVERIFY(process.waitForStarted()); }();
        process.closeWriteChannel(); // a confirmation question reads the end of input
        if (process.state() != QProcess::NotRunning)
            finished.wait(timeoutMs);
        CliRun run;
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput();
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // What a ZORIX process beside the command line runs with: the same devices and settings, and
    // the vendor simulator as its server.
    QProcessEnvironment hubProcessEnvironment(const VendorSimProcess &sim) const
    {
        QProcessEnvironment hub = environment;
        hub.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), sim.baseUrl());
        hub.insert(QStringLiteral("ZORIX_CA_FILE"), sim.caFile());
        hub.insert(QStringLiteral("ZORIX_PROBE_URLS"), sim.baseUrl());
        hub.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return hub;
    }

    static QJsonObject byPath(const QJsonArray &list, const QString &path)
    {
        for (const QJsonValue &v : list)
            if (v.toObject().value(QStringLiteral("path")).toString() == path)
                return v.toObject();
        return {};
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QProcess::ExitStatus>();
        // The hub's saved catalogue: the command line recognises models from it.
        QJsonArray models;
        models << QJsonObject{{"macName", "ZX-DSP12 Pro"}, {"mcuVersion", "DSP12P20"}, {"version", "1.2.0"}}
               << QJsonObject{{"macName", "ZX-DSP48"}, {"mcuVersion", "DSP48A1V"}, {"version", "2.0.0"}};
        CatalogueCache::apply(models, true);
    }

    void init()
    {
        deviceDir = std::make_unique<QTemporaryDir>();
        fileDir = std::make_unique<QTemporaryDir>();
        devices.clear();
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ZORIX_VIRTUAL_HID_DIR"), deviceDir->path());
        environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"),
                           QStringLiteral("restartPauseMs=%1,tagRetryMs=200,answerLimitMs=3000").arg(RestartPauseMs));
    }

    void cleanup() { devices.clear(); }

    void listThreeDevicesOneHeld()
    {
        const QString a = addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01").path();
        const QString b = addDevice(QStringLiteral("b"), 0xFF, "DSP48A1V203").path();
        Device &held = addDevice(QStringLiteral("c"), 0x7C, "DSP12P20-01");
        held.dsp->setOpenMode(VirtualDsp::OpenMode::Refuse);

        const CliRun run = cli({QStringLiteral("list"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.json().value(QStringLiteral("command")).toString(), QStringLiteral("list"));
        QCOMPARE(run.devices().size(), 3);
        const QJsonObject first = byPath(run.devices(), a);
        QCOMPARE(first.value(QStringLiteral("release")).toString(), QStringLiteral("0x0200"));
        QCOMPARE(first.value(QStringLiteral("held")).toBool(true), false);
        QCOMPARE(first.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-01"));
        QCOMPARE(first.value(QStringLiteral("model")).toString(), QStringLiteral("ZX-DSP12 Pro"));
        QCOMPARE(first.value(QStringLiteral("startTag")).toString(), QStringLiteral("0x7C"));
        QVERIFY(first.value(QStringLiteral("serialNumber")).isNull());
        const QJsonObject second = byPath(run.devices(), b);
        QCOMPARE(second.value(QStringLiteral("model")).toString(), QStringLiteral("ZX-DSP48"));
        QCOMPARE(second.value(QStringLiteral("startTag")).toString(), QStringLiteral("0xFF"));
        QVERIFY(!second.value(QStringLiteral("serialNumber")).toString().isEmpty());
        const QJsonObject third = byPath(run.devices(), held.path());
        QCOMPARE(third.value(QStringLiteral("held")).toBool(), true);
        QVERIFY(third.value(QStringLiteral("firmwareVersion")).isNull());
        QVERIFY(third.value(QStringLiteral("error")).toString().contains(QStringLiteral("held by another program")));
    }

    void identifyBothTags_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QString>("model");
        QTest::newRow("tag 7C") << 0x7C << QByteArray("DSP12P20-01") << QStringLiteral("ZX-DSP12 Pro");
        QTest::newRow("tag FF") << 0xFF << QByteArray("DSP48A1V203") << QStringLiteral("ZX-DSP48");
        QTest::newRow("unknown model") << 0x7C << QByteArray("NOPE0001") << QString();
    }
    void identifyBothTags()
    {
        QFETCH(int, tag);
        QFETCH(QByteArray, version);
        QFETCH(QString, model);
        const Device &device = addDevice(QStringLiteral("x"), static_cast<unsigned char>(tag), version);
        const CliRun run = cli({QStringLiteral("identify"), QStringLiteral("--json"), QStringLiteral("--device"), device.path()});
        QCOMPARE(run.exitCode, 0);
        const QJsonObject d = run.devices().first().toObject();
        QCOMPARE(d.value(QStringLiteral("answered")).toBool(), true);
        QCOMPARE(d.value(QStringLiteral("startTag")).toString(), QStringLiteral("0x") + QString::number(tag, 16).toUpper());
        QCOMPARE(d.value(QStringLiteral("firmwareVersion")).toString(), QString::fromLatin1(version));
        QCOMPARE(d.value(QStringLiteral("model")).toString(), model);
        // The whole serial-number block comes from devices answering to 0xFF.
        QCOMPARE(d.value(QStringLiteral("snBlock")).toString().size(), tag == 0xFF && !model.isEmpty() ? 128 : 0);
    }

    void flashOneDevice_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("unplugAt");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("MCU only") << mcuFile() << 0 << 0;
        QTest::newRow("DSP + MCU") << dspAndMcuFile() << 0 << 0;
        QTest::newRow("refused file") << QByteArray("no section in here at all") << 0 << 6;
        QTest::newRow("unplug mid-write") << mcuFile() << 3 << 4;
        QTest::newRow("silent mid-write") << mcuFile() << -3 << 4;
    }
    void flashOneDevice()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, unplugAt);
        QFETCH(int, exitCode);
        const Device &device = addDevice(QStringLiteral("x"), 0xFF, "DSP48A1V203", [&](DspFirmwareUpdateConfig &c) {
            // A negative row value makes that frame go unanswered instead.
            c.unplugAtFrame = qMax(0, unplugAt);
            c.silentAtFrame = qMax(0, -unplugAt);
            c.eraseMs = 50;
        });
        const CliRun run = cli({QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), file), QStringLiteral("--yes"),
                                QStringLiteral("--json")});
        QCOMPARE(run.exitCode, exitCode);
        const DspFirmwareRecord record = device.handler->record();
        if (exitCode == 6) {
            // Refused before anything is written, with the reason.
            QVERIFY(run.err.contains(QStringLiteral("refused")));
            QCOMPARE(device.dsp->hostsAccepted(), 0);
            QVERIFY(run.out.isEmpty());
            return;
        }
        const QJsonObject json = run.json();
        QCOMPARE(json.value(QStringLiteral("exitCode")).toInt(), exitCode);
        const QJsonObject d = run.devices().first().toObject();
        QCOMPARE(d.value(QStringLiteral("path")).toString(), device.path());
        QCOMPARE(d.value(QStringLiteral("ok")).toBool(), exitCode == 0);
        QCOMPARE(d.value(QStringLiteral("exitCode")).toInt(), exitCode);
        QCOMPARE(d.value(QStringLiteral("previousVersion")).toString(), QStringLiteral("DSP48A1V203"));
        if (exitCode == 0) {
            QCOMPARE(record.verifyAgainst(file), QStringList());
            QVERIFY(record.completed);
            QCOMPARE(d.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP48A1V202"));
            QVERIFY(!d.contains(QStringLiteral("error")));
        } else {
            QVERIFY(!record.completed);
            QVERIFY(run.err.contains(QStringLiteral("write failed")));
            QCOMPARE(run.err.count(QLatin1Char('\n')) >= 1, true);
        }
    }

    // Three devices at once, one of them unplugged during its write: the others end with their new version.
    void flashAllOneFailing()
    {
        const QString a = addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01").path();
        const QString b = addDevice(QStringLiteral("b"), 0xFF, "DSP48A1V203", [](DspFirmwareUpdateConfig &c) {
                              c.unplugAtFrame = 2;
                          }).path();
        const QString c = addDevice(QStringLiteral("c"), 0xFF, "DSP48A1V203").path();
        const CliRun run = cli({QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), mcuFile()),
                                QStringLiteral("--all"), QStringLiteral("--yes"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 4);
        QCOMPARE(run.devices().size(), 3);
        QCOMPARE(byPath(run.devices(), a).value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-02"));
        QCOMPARE(byPath(run.devices(), b).value(QStringLiteral("exitCode")).toInt(), 4);
        QCOMPARE(byPath(run.devices(), c).value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP48A1V202"));
        QCOMPARE(byPath(run.devices(), c).value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(devices.at(0).handler->record().verifyAgainst(mcuFile()), QStringList());
        QCOMPARE(devices.at(2).handler->record().verifyAgainst(mcuFile()), QStringList());
        // Without a terminal, progress comes as plain lines.
        QVERIFY(run.err.contains(c + QStringLiteral(": 100% ok")));
    }

    void updateWithAndWithoutOffer()
    {
        VendorSimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        QVERIFY(sim.writeFile(QStringLiteral("firmware/dsp12.bin"), mcuFile()));
        sim.setFirmware(QJsonObject{{"ZX-DSP12 Pro", QJsonObject{{"version", "DSP12P20-02"},
                                                                  {"firmwareUrl", "{base}files/firmware/dsp12.bin"}}}});
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), sim.baseUrl());
        environment.insert(QStringLiteral("ZORIX_CA_FILE"), sim.caFile());
        const QString offered = addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01").path();
        const QString current = addDevice(QStringLiteral("b"), 0xFF, "DSP48A1V203").path();

        const CliRun run = cli({QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--yes"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 0);
        const QJsonObject written = byPath(run.devices(), offered);
        QCOMPARE(written.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(written.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-02"));
        const QJsonObject untouched = byPath(run.devices(), current);
        QCOMPARE(untouched.value(QStringLiteral("ok")).toBool(), true);
        QVERIFY(untouched.value(QStringLiteral("offeredVersion")).isNull());
        QCOMPARE(devices.at(0).handler->record().verifyAgainst(mcuFile()), QStringList());
        QCOMPARE(devices.at(1).handler->record().commands, QList<int>());
        QCOMPARE(sim.requestsTo(QStringLiteral("/api/v3/machine/pcFirmwareInfo")).size(), 2);
    }

    void exitCodes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("devicesAttached");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no command") << QStringList() << 1 << 1;
        QTest::newRow("unknown option") << QStringList{"list", "--bogus"} << 1 << 1;
        QTest::newRow("list, nothing attached") << QStringList{"list"} << 0 << 2;
        QTest::newRow("flash, several without --all") << QStringList{"flash", "@mcu", "--yes"} << 2 << 1;
        QTest::newRow("flash, named device missing") << QStringList{"flash", "@mcu", "--yes", "--device", "/nowhere"} << 1 << 2;
        QTest::newRow("flash, not confirmed") << QStringList{"flash", "@mcu"} << 1 << 8;
        QTest::newRow("update, server unreachable") << QStringList{"update", "--yes"} << 1 << 5;
    }
    void exitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, devicesAttached);
        QFETCH(int, exitCode);
        for (int i = 0; i < devicesAttached; ++i)
            addDevice(QStringLiteral("d%1").arg(i), 0x7C, "DSP12P20-01");
        arguments.replaceInStrings(QStringLiteral("@mcu"), writeFile(QStringLiteral("fw.bin"), mcuFile()));
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), QStringLiteral("https://127.0.0.1:9/"));
        const CliRun run = cli(arguments);
        QCOMPARE(run.exitCode, exitCode);
        for (const Device &d : devices)
            QCOMPARE(d.handler->record().commands, QList<int>());
    }

    // Errors are one line in the hub's language setting, English when it names none.
    void errorsInTheHubsLanguage_data()
    {
        QTest::addColumn<int>("languageId");
        QTest::addColumn<QString>("line");
        QTest::newRow("English") << 1 << QStringLiteral("zorix-cli: no DSP is attached\n");
        QTest::newRow("Chinese") << 2 << QStringLiteral("zorix-cli: 未检测到设备\n");
        QTest::newRow("Japanese") << 3 << QStringLiteral("zorix-cli: デバイスが接続されていません\n");
        QTest::newRow("not decided") << 0 << QStringLiteral("zorix-cli: no DSP is attached\n");
    }
    void errorsInTheHubsLanguage()
    {
        QFETCH(int, languageId);
        QFETCH(QString, line);
        hubSettings(QStringLiteral("setting")).setValue(QStringLiteral("langID"), languageId);
        const CliRun run = cli({QStringLiteral("list")});
        hubSettings(QStringLiteral("setting")).remove(QStringLiteral("langID"));
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.err, line);
    }

    // The hub and the command line never share a device: each refuses the one the other holds.
    void exclusiveAgainstRunningHub_data()
    {
        QTest::addColumn<bool>("hubFirst");
        QTest::newRow("hub holds, command line refused") << true;
        QTest::newRow("command line holds, hub leaves it") << false;
    }
    void exclusiveAgainstRunningHub()
    {
        QFETCH(bool, hubFirst);
        VendorSimProcess sim({QStringLiteral("--demo")});
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        // Slow answers keep the device held for a while by whoever identifies it.
        Device &device = addDevice(QStringLiteral("dsp"), 0x7C, "DSP12P20-01", [](DspFirmwareUpdateConfig &c) {
            c.normal.latencyMs = 8000;
        });
        const QProcessEnvironment hubEnvironment = hubProcessEnvironment(sim);
        environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"), QStringLiteral("answerLimitMs=20000,tagRetryMs=200"));

        QProcess hub;
        hub.setProcessEnvironment(hubEnvironment);
        hub.setReadChannel(QProcess::StandardError);
        QProcess cliProcess;
        cliProcess.setProcessEnvironment(environment);
        const auto startHub = [&] {
            hub.start(QStringLiteral(ZORIX_BIN_DIR "/ZORIX"), QStringList());
            QVERIFY(hub.waitForStarted());
        };
        if (hubFirst) {
            startHub();
            QVERIFY(device.dsp->waitForHost(true, 60000));
            const CliRun run = cli({QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), mcuFile()),
                                    QStringLiteral("--yes"), QStringLiteral("--json")});
            QCOMPARE(run.exitCode, 3);
            const QJsonObject d = run.devices().first().toObject();
            QCOMPARE(d.value(QStringLiteral("held")).toBool(), true);
            QVERIFY(d.value(QStringLiteral("error")).toString().contains(QStringLiteral("held by another program")));
            QCOMPARE(device.handler->record().burstReports, 0);
        } else {
            cliProcess.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"), {QStringLiteral("identify"), QStringLiteral("--json")});
            QVERIFY(device.dsp->waitForHost(true, 30000));
            startHub();
            // The hub finds no device it may open: status 0 while the command line holds it.
            QSignalSpy output(&hub, &QProcess::readyReadStandardError);
            QDeadlineTimer deadline(60000);
            bool noDevice = false;
            while (!noDevice && !deadline.hasExpired()) {
                if (!hub.canReadLine() && !output.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
                    break;
                while (hub.canReadLine())
                    noDevice = noDevice || hub.readLine().trimmed() == "[status] 0";
            }
            QVERIFY(noDevice);
            QSignalSpy finished(&cliProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
            QVERIFY(cliProcess.state() == QProcess::NotRunning || finished.wait(60000));
            QCOMPARE(cliProcess.exitCode(), 0);
            const QJsonObject d = QJsonDocument::fromJson(cliProcess.readAllStandardOutput())
                                      .object().value(QStringLiteral("devices")).toArray().first().toObject();
            QCOMPARE(d.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-01"));
        }
        hub.kill();
        hub.waitForFinished();
    }

    // While a device restarts during the command line's write nobody holds it: the running hub sees it
    // come back and still leaves it alone, so the write ends with the new version; then the hub takes
    // the device up again by itself.
    void runningHubLeavesADeviceBeingWritten()
    {
        constexpr int LongPauseMs = 6000; // ample time for the hub to notice the device's return
        VendorSimProcess sim({QStringLiteral("--demo")});
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        Device &device = addDevice(QStringLiteral("dsp"), 0x7C, "DSP12P20-01", [](DspFirmwareUpdateConfig &c) {
            c.requiredRestartPauseMs = LongPauseMs;
        });
        const QProcessEnvironment hubEnvironment = hubProcessEnvironment(sim);
        environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"),
                           QStringLiteral("restartPauseMs=%1,tagRetryMs=200,answerLimitMs=3000").arg(LongPauseMs));
        QProcess hub;
        hub.setProcessEnvironment(hubEnvironment);
        hub.start(QStringLiteral(ZORIX_BIN_DIR "/ZORIX"), QStringList());
        QVERIFY(hub.waitForStarted());
        // The hub has identified the device and let go of it.
        QVERIFY(device.dsp->waitForHost(true, 60000));
        QVERIFY(device.dsp->waitForHost(false, 60000));

        const QByteArray file = mcuFile();
        const CliRun run = cli({QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), file), QStringLiteral("--yes"),
                                QStringLiteral("--json")});
        const int connectionsAfterWrite = device.dsp->hostsAccepted();
        const bool hubTookItUp = device.dsp->waitForHost(true, 30000);
        hub.kill();
        hub.waitForFinished();
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(hubTookItUp && device.dsp->hostsAccepted() > connectionsAfterWrite, "the hub detects the device once the write is over");
        QCOMPARE(device.handler->record().verifyAgainst(file), QStringList());
        QVERIFY(device.handler->record().completed);
        QCOMPARE(run.devices().first().toObject().value(QStringLiteral("firmwareVersion")).toString(),
                 QStringLiteral("DSP12P20-02"));
    }
};

QTEST_GUILESS_MAIN(CliTest)
#include "tst_cli.moc"
