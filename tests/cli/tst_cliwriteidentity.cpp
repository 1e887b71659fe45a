// zorix-cli writes follow their DSP, not a device path: through each restart a DSP is found again by
// its USB port and serial, whatever node it comes back at, and nothing goes into another DSP.

#include "CliFixture.h"

class CliWriteIdentityTest : public CliFixture
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpProgram(); }
    void init() { setUpTest(); }
    void cleanup() { tearDownTest(); }

    // A write follows its own DSP through every restart, by port and USB serial, never by node: back
    // at its node, at another node of its port, at another port with its serial; the final restart
    // at another node. Another DSP at the node (normal or update mode), or a DSP without a serial at
    // another port, gets nothing, and the command exits 4 with the version unknown.
    void flashFollowsItsDevice_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("same node") << "same node" << 0;
        QTest::newRow("a model the catalogue does not know, forced") << "unknown model" << 0;
        QTest::newRow("another node, same port") << "other node" << 0;
        QTest::newRow("another port, same serial") << "other port" << 0;
        QTest::newRow("final restart at another node") << "final elsewhere" << 0;
        QTest::newRow("another model at the node") << "other model" << 4;
        QTest::newRow("another model at the node, update mode") << "other model in update mode" << 4;
        QTest::newRow("no serial, another node and port") << "no serial elsewhere" << 4;
    }
    void flashFollowsItsDevice()
    {
        QFETCH(QString, scene);
        QFETCH(int, exitCode);
        const bool replaced = scene.startsWith(QLatin1String("other model"));
        const QByteArray version = scene == QLatin1String("unknown model") ? "ZZZ00000-01" : "DSP48A1V203";
        Device &device = addDevice(QStringLiteral("x"), 0xFF, version, [&](DspFirmwareUpdateConfig &c) {
            if (replaced)
                c.restartOffMs = 600000; // takes the burst and 0x36, and stays away
        });
        device.dsp->setUsbIdentity(QStringLiteral("1-1"), scene == QLatin1String("no serial elsewhere") ? QString() : QStringLiteral("SN-X"));
        device.dsp->unplug(); // the identity is written at the next plug
        QVERIFY(device.dsp->plug());
        std::unique_ptr<VirtualDsp> other;
        std::shared_ptr<DspFirmwareUpdateHandler> otherHandler;
        if (scene == QLatin1String("other node")) {
            device.dsp->setReturnLabel(QStringLiteral("x-moved"));
        } else if (scene == QLatin1String("other port") || scene == QLatin1String("no serial elsewhere")) {
            device.dsp->setReturnLabel(QStringLiteral("x-elsewhere"));
            device.dsp->setUsbIdentity(QStringLiteral("2-4"), scene == QLatin1String("other port") ? QStringLiteral("SN-X") : QString());
        } else if (replaced) {
            DspFirmwareUpdateConfig config;
            config.normal.startTag = 0xFF;
            config.normal.version = "DSP12P20-01";
            config.startInUpdateMode = scene.endsWith(QLatin1String("update mode"));
            other = std::make_unique<VirtualDsp>(deviceDir->path(), QStringLiteral("x"));
            other->setUsbIdentity(QStringLiteral("3-1"), QStringLiteral("SN-Y"));
            otherHandler = std::make_shared<DspFirmwareUpdateHandler>(config);
            other->setHandler(otherHandler);
        }
        // What comes back where, as the device leaves.
        QTimer watch;
        watch.setInterval(5);
        bool finalRestart = false;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (other && !device.dsp->isPlugged() && !other->isPlugged() && device.handler->record().restarts > 0)
                QVERIFY(other->plug());
            if (scene == QLatin1String("final elsewhere") && !finalRestart && device.handler->record().completed) {
                finalRestart = true;
                device.dsp->setReturnLabel(QStringLiteral("x-final"));
            }
        });
        watch.start();

        const QStringList intent = scene == QLatin1String("unknown model")
                                       ? QStringList{QStringLiteral("--force")}
                                       : QStringList{QStringLiteral("--model"), QStringLiteral("ZX-DSP48")};
        const CliRun run = cli(QStringList{QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), mcuFile108()),
                                           QStringLiteral("--yes"), QStringLiteral("--json")} + intent);
        watch.stop();
        QCOMPARE(run.exitCode, exitCode);
        const QJsonObject d = run.devices().first().toObject();
        const QJsonObject last = history().last().toObject();
        QCOMPARE(last.value(QStringLiteral("ok")).toBool(), exitCode == 0);
        QCOMPARE(d.value(QStringLiteral("previousVersion")).toString(), QString::fromLatin1(version));
        if (exitCode == 0) {
            const QString after = QString::fromLatin1(version.left(9) + "02");
            QCOMPARE(device.handler->record().verifyAgainst(mcuFile108()), QStringList());
            QCOMPARE(d.value(QStringLiteral("firmwareVersion")).toString(), after);
            QCOMPARE(d.value(QStringLiteral("path")).toString(), device.path());
            QCOMPARE(last.value(QStringLiteral("versionAfter")).toString(), after);
        } else {
            QCOMPARE(device.handler->record().commands, QList<int>{0x36});
            QVERIFY(d.value(QStringLiteral("firmwareVersion")).isNull());
            QVERIFY(last.value(QStringLiteral("versionAfter")).isNull());
        }
        if (other) {
            QCOMPARE(otherHandler->record().burstReports, 0);
            QCOMPARE(otherHandler->record().commands, QList<int>());
        }
        // The claim went with the command: the device is free for the next one.
        const CliRun list = cli({QStringLiteral("list"), QStringLiteral("--json")});
        for (const QJsonValue &listed : list.devices())
            QCOMPARE(listed.toObject().value(QStringLiteral("held")).toBool(), false);
    }

    // Two commands at once on two DSPs that come back from their restart at each other's node: each
    // writes its own file into its own DSP, and both say so.
    void flashTwoDevicesSwappingNodes()
    {
        // Each DSP waits at its restart until the other has left its node: the commands keep a long
        // pause, so that however far apart they run, each finds its DSP within the pause and its grace.
        constexpr int SwapPauseMs = 10000;
        const auto longPause = [](DspFirmwareUpdateConfig &c) { c.requiredRestartPauseMs = SwapPauseMs; };
        addDevice(QStringLiteral("a"), 0xFF, "DSP48A1V203", longPause);
        addDevice(QStringLiteral("b"), 0xFF, "DSP12P20-01", longPause);
        Device &a = devices.at(0);
        Device &b = devices.at(1);
        const QString pathA = a.path();
        const QString pathB = b.path();
        for (Device *d : {&a, &b}) {
            d->dsp->setUsbIdentity(d == &a ? QStringLiteral("1-1") : QStringLiteral("1-2"), d == &a ? QStringLiteral("SN-A") : QStringLiteral("SN-B"));
            d->dsp->unplug();
            QVERIFY(d->dsp->plug());
        }
        // From their restart into the update mode on, each is at the other's node.
        a.dsp->setReturnLabel(QStringLiteral("b"));
        b.dsp->setReturnLabel(QStringLiteral("a"));
        const QByteArray fileA = mcuFile108();
        const QByteArray fileB = longMcuFile();
        QProcess first;
        QProcess second;
        QProcessEnvironment longPauseEnvironment = environment;
        longPauseEnvironment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"),
                                    QStringLiteral("restartPauseMs=%1,tagRetryMs=200,answerLimitMs=3000").arg(SwapPauseMs));
        for (QProcess *process : {&first, &second}) {
            process->setProcessEnvironment(longPauseEnvironment);
            const bool isA = process == &first;
            process->start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"),
                           {QStringLiteral("flash"), writeFile(isA ? QStringLiteral("a.bin") : QStringLiteral("b.bin"), isA ? fileA : fileB),
                            QStringLiteral("--device"), isA ? pathA : pathB, QStringLiteral("--model"),
                            isA ? QStringLiteral("ZX-DSP48") : QStringLiteral("ZX-DSP12 Pro"), QStringLiteral("--yes"),
                            QStringLiteral("--json")});
            QVERIFY(process->waitForStarted());
            process->closeWriteChannel();
        }
        for (QProcess *process : {&first, &second}) {
            QSignalSpy finished(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
            QVERIFY(process->state() == QProcess::NotRunning || finished.wait(120000));
        }
        QCOMPARE(a.path(), pathB);
        QCOMPARE(b.path(), pathA);
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(a.handler->record().verifyAgainst(fileA), QStringList());
        QCOMPARE(b.handler->record().verifyAgainst(fileB), QStringList());
        const QJsonObject resultA = QJsonDocument::fromJson(first.readAllStandardOutput()).object();
        const QJsonObject resultB = QJsonDocument::fromJson(second.readAllStandardOutput()).object();
        QCOMPARE(resultA.value(QStringLiteral("devices")).toArray().first().toObject().value(QStringLiteral("firmwareVersion")).toString(),
                 QStringLiteral("DSP48A1V202"));
        QCOMPARE(resultB.value(QStringLiteral("devices")).toArray().first().toObject().value(QStringLiteral("firmwareVersion")).toString(),
                 QStringLiteral("DSP12P20-02"));
    }
};

QTEST_GUILESS_MAIN(CliWriteIdentityTest)
#include "tst_cliwriteidentity.moc"
