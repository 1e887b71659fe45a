// zorix-cli as a program against virtual DSPs and the vendor simulator: its commands, --json field by
// field, its exit codes, several devices at once and the exclusive open against a running hub.

#include "CliFixture.h"
#include "common/ForeignWriteClaim.h"
#include "common/VendorSimProcess.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

// Runs the built zorix-cli as a separate process and judges each run from up to three sides: its
// exit code and output, what the virtual device's handler recorded, and the saved write history. A
// test first attaches devices and fills the shared `environment`, since a process gets its
// environment when it starts. Most tests use cli(), which hands back a finished run; those that
// signal, kill or overlap processes drive a QProcess themselves. The codes expected here are 0
// success, 1 usage, 2 no device, 3 held, 4 failed write, 5 server unreachable, 6 refused file, 8
// cancelled and 9 unknown model.
class CliTest : public CliFixture
{
    Q_OBJECT
private slots:
    void initTestCase() { setUpProgram(); }
    // Qt Test calls init() and cleanup() around every data row, not just around every test
    // function, so each row starts from what setUpTest() prepares and devices or variables added
    // by one row are not carried along by the test itself.
    void init() { setUpTest(); }
    void cleanup() { tearDownTest(); }

    // Two devices answer and the third refuses to be opened. The refused one still gets an entry
    // with its reason, and the command as a whole ends with 0, because listing a held device is a
    // valid answer and not a failure.
    void listThreeDevicesOneHeld()
    {
        // Paths identify the devices in the answer later, through entryWithPath(), so these checks
        // do not depend on the order of the entries.
        const QString a = addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01").path();
        const QString b = addDevice(QStringLiteral("b"), 0xFF, "DSP48A1V203").path();
        Device &held = addDevice(QStringLiteral("c"), 0x7C, "DSP12P20-01");
        held.dsp->setOpenMode(VirtualDsp::OpenMode::Refuse);

        const CliRun run = cli({QStringLiteral("list"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.json().value(QStringLiteral("command")).toString(), QStringLiteral("list"));
        QCOMPARE(run.devices().size(), 3);
        const QJsonObject first = entryWithPath(run.devices(), a);
        QCOMPARE(first.value(QStringLiteral("release")).toInt(), 0x0200);
        // The default of true makes a missing field fail: toBool() without it would give false for
        // an absent "held" and the check would pass on nothing.
        QCOMPARE(first.value(QStringLiteral("held")).toBool(true), false);
        QCOMPARE(first.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-01"));
        QCOMPARE(first.value(QStringLiteral("model")).toString(), QStringLiteral("ZX-DSP12 Pro"));
        QCOMPARE(first.value(QStringLiteral("startTag")).toInt(), 0x7C);
        // QJsonObject gives Undefined, not null, for an absent key, so isNull() also proves that
        // the field is there. The 0x7C device has no serial number to show, while the 0xFF device
        // below has one.
        QVERIFY(first.value(QStringLiteral("serialNumber")).isNull());
        const QJsonObject second = entryWithPath(run.devices(), b);
        QCOMPARE(second.value(QStringLiteral("model")).toString(), QStringLiteral("ZX-DSP48"));
        QCOMPARE(second.value(QStringLiteral("startTag")).toInt(), 0xFF);
        QVERIFY(!second.value(QStringLiteral("serialNumber")).toString().isEmpty());
        const QJsonObject third = entryWithPath(run.devices(), held.path());
        QCOMPARE(third.value(QStringLiteral("held")).toBool(), true);
        // A device that could not be opened was not asked for its version, so the field is null
        // while "held" and "error" carry the answer.
        QVERIFY(third.value(QStringLiteral("firmwareVersion")).isNull());
        QVERIFY(third.value(QStringLiteral("error")).toString().contains(QStringLiteral("held by another program")));
    }

    // Each device's port and USB serial, "-" (null in JSON) when it has none; a virtual device
    // without a side file is at the port named by its label.
    void listShowsPortAndUsbSerial()
    {
        const QString plain = addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01").path();
        Device &usb = addDevice(QStringLiteral("b"), 0x7C, "DSP12P20-01");
        // The identity is set between unplug() and plug(), so the device is attached again with
        // its port and serial already in place. Its path is read only after that.
        usb.dsp->unplug();
        usb.dsp->setUsbIdentity(QStringLiteral("1-2.3"), QStringLiteral("ZX0001"));
        QVERIFY(usb.dsp->plug());

        const CliRun json = cli({QStringLiteral("list"), QStringLiteral("--json")});
        QCOMPARE(json.exitCode, 0);
        const QJsonObject first = entryWithPath(json.devices(), plain);
        QCOMPARE(first.value(QStringLiteral("port")).toString(), QStringLiteral("a"));
        QVERIFY(first.value(QStringLiteral("usbSerial")).isNull());
        const QJsonObject second = entryWithPath(json.devices(), usb.path());
        QCOMPARE(second.value(QStringLiteral("port")).toString(), QStringLiteral("1-2.3"));
        QCOMPARE(second.value(QStringLiteral("usbSerial")).toString(), QStringLiteral("ZX0001"));

        const CliRun text = cli({QStringLiteral("list")});
        QCOMPARE(text.exitCode, 0);
        // The whole run of columns is matched, two spaces between them included. The release
        // appears as four hexadecimal digits: 0x0200 is the number 512 in JSON and "0200" here.
        QVERIFY2(text.out.contains((plain + "  port a  usb-serial -  release 0200").toUtf8()), text.out.constData());
        QVERIFY2(text.out.contains((usb.path() + "  port 1-2.3  usb-serial ZX0001  release 0200").toUtf8()),
                 text.out.constData());
    }

    // One device per row. The third version belongs to no known model, which must still count as
    // answered and leave only the model empty.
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
        // The tag travels as an int in the data table and is narrowed here; 0x7C and 0xFF both fit
        // an unsigned char.
        const Device &device = addDevice(QStringLiteral("x"), static_cast<unsigned char>(tag), version);
        const CliRun run = cli({QStringLiteral("identify"), QStringLiteral("--json"), QStringLiteral("--device"), device.path()});
        QCOMPARE(run.exitCode, 0);
        const QJsonObject d = run.devices().first().toObject();
        QCOMPARE(d.value(QStringLiteral("answered")).toBool(), true);
        QCOMPARE(d.value(QStringLiteral("startTag")).toInt(), tag);
        QCOMPARE(d.value(QStringLiteral("firmwareVersion")).toString(), QString::fromLatin1(version));
        // toString() gives an empty string for a null value, which equals the QString() of the
        // unknown-model row.
        QCOMPARE(d.value(QStringLiteral("model")).toString(), model);
        // The whole serial-number block comes from devices answering to 0xFF.
        QCOMPARE(d.value(QStringLiteral("snBlock")).toString().size(), tag == 0xFF && !model.isEmpty() ? 128 : 0);
    }

    // The column unplugAt carries two faults in one number: above zero the device is unplugged at
    // that frame, below zero it falls silent at that frame, and 0 leaves the write undisturbed.
    // Both faults must end in the same code, 4.
    void flashOneDevice_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("unplugAt");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("MCU only") << mcuFile108() << 0 << 0;
        QTest::newRow("DSP + MCU") << dspAndMcuFile() << 0 << 0;
        QTest::newRow("refused file") << QByteArray("no section in here at all") << 0 << 6;
        QTest::newRow("unplug mid-write") << mcuFile108() << 3 << 4;
        QTest::newRow("silent mid-write") << mcuFile108() << -3 << 4;
    }
    // Follows one write through all its traces: the process's exit code, the JSON answer, the
    // history entry and the frames the device received. They must tell the same story for a
    // success, a failure and a refusal.
    void flashOneDevice()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, unplugAt);
        QFETCH(int, exitCode);
        const Device &device = addDevice(QStringLiteral("x"), 0xFF, "DSP48A1V203", [&](DspFirmwareUpdateConfig &c) {
            // A negative row value makes that frame go unanswered instead.
            c.unplugAtFrame = qMax(0, unplugAt);
            // The two qMax() calls let a row set at most one fault: 3 gives unplug 3 and silent 0,
            // -3 gives unplug 0 and silent 3, and 0 gives 0 for both.
            c.silentAtFrame = qMax(0, -unplugAt);
            c.eraseMs = 50;
        });
        // Naming the model states what the file is meant for, so no server has to confirm it;
        // --yes answers the question that would otherwise wait for a person.
        const CliRun run = cli({QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), file), QStringLiteral("--yes"),
                                QStringLiteral("--model"), QStringLiteral("ZX-DSP48"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, exitCode);
        const DspFirmwareRecord record = device.handler->record();
        // last() may not be called on an empty array, so an empty history becomes an empty object,
        // which the refusal branch then expects.
        const QJsonObject last = history().isEmpty() ? QJsonObject() : history().last().toObject();
        if (exitCode == 6) {
            // Refused before anything is written, with the reason.
            QVERIFY(run.err.contains(QStringLiteral("refused")));
            // The file is judged before the device is even opened: no host connection was
            // accepted.
            QCOMPARE(device.dsp->hostsAccepted(), 0);
            QVERIFY(run.json().value(QStringLiteral("error")).toString().contains(QStringLiteral("refused")));
            // A refusal is not a write, so it leaves no entry in the history.
            QVERIFY(last.isEmpty());
            return;
        }
        // The write history has it, as it ended.
        QCOMPARE(last.value(QStringLiteral("devicePath")).toString(), device.path());
        // "finished" and "ok" are separate facts. A write that failed is finished with ok false;
        // only one whose writer died before recording its end stays unfinished, as
        // killedWriterLeavesUnfinishedWrite() shows.
        QCOMPARE(last.value(QStringLiteral("finished")).toBool(), true);
        QCOMPARE(last.value(QStringLiteral("ok")).toBool(), exitCode == 0);
        QCOMPARE(last.value(QStringLiteral("exitCode")).toInt(), exitCode);
        QCOMPARE(last.value(QStringLiteral("versionBefore")).toString(), QStringLiteral("DSP48A1V203"));
        QCOMPARE(last.value(QStringLiteral("fileSha256")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(last.value(QStringLiteral("interrupted")).toBool(), false);
        const QJsonObject json = run.json();
        QCOMPARE(json.value(QStringLiteral("exitCode")).toInt(), exitCode);
        const QJsonObject d = run.devices().first().toObject();
        QCOMPARE(d.value(QStringLiteral("path")).toString(), device.path());
        QCOMPARE(d.value(QStringLiteral("ok")).toBool(), exitCode == 0);
        // With a single device its own code and the code of the whole command are the same; they
        // can differ once several devices are written.
        QCOMPARE(d.value(QStringLiteral("exitCode")).toInt(), exitCode);
        QCOMPARE(d.value(QStringLiteral("previousVersion")).toString(), QStringLiteral("DSP48A1V203"));
        if (exitCode == 0) {
            // verifyAgainst() returns its complaints as a list, so the empty list means the device
            // received what the file holds.
            QCOMPARE(record.verifyAgainst(file), QStringList());
            QVERIFY(record.completed);
            // The version is the one the device gives after the write. It goes from V203 to V202
            // here, so success is not tied to a rising number.
            QCOMPARE(d.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP48A1V202"));
            QVERIFY(d.value(QStringLiteral("error")).isNull());
        } else {
            // The device must not believe it has complete firmware after a fault in the middle of
            // the write.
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
        // The file goes into two different models. --model names just one, so --force is used to
        // write it to all three devices.
        const CliRun run = cli({QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), mcuFile108()),
                                QStringLiteral("--all"), QStringLiteral("--force"), QStringLiteral("--yes"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 4);
        QCOMPARE(run.devices().size(), 3);
        QCOMPARE(entryWithPath(run.devices(), a).value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-02"));
        QCOMPARE(entryWithPath(run.devices(), b).value(QStringLiteral("exitCode")).toInt(), 4);
        QCOMPARE(entryWithPath(run.devices(), c).value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP48A1V202"));
        QCOMPARE(entryWithPath(run.devices(), c).value(QStringLiteral("ok")).toBool(), true);
        // `devices` keeps the order of the addDevice() calls, so 0 and 2 are the devices at a and
        // c. Index 1 was unplugged at its second frame and has no complete image to compare.
        QCOMPARE(devices.at(0).handler->record().verifyAgainst(mcuFile108()), QStringList());
        QCOMPARE(devices.at(2).handler->record().verifyAgainst(mcuFile108()), QStringList());
        // Without a terminal, progress comes as plain lines.
        QVERIFY(run.err.contains(c + QStringLiteral(": 100% ok")));
    }

    // Devices of two models get two files: the question shows each device's file under it.
    void updateQuestionShowsEachFile()
    {
        VendorSimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        // A few extra bytes give the second file a different SHA-256, so the two hashes looked for
        // below cannot be satisfied by one file.
        const QByteArray other = mcuFile108() + "other";
        QVERIFY(sim.writeFile(QStringLiteral("firmware/dsp12.bin"), mcuFile108()));
        QVERIFY(sim.writeFile(QStringLiteral("firmware/dsp48.bin"), other));
        // Each model is offered its own file. The part of the URL after "files/" is the path under
        // which writeFile() stored it in the simulator.
        sim.setFirmware(QJsonObject{
            {"ZX-DSP12 Pro", QJsonObject{{"version", "DSP12P20-02"}, {"firmwareUrl", "{base}files/firmware/dsp12.bin"}}},
            {"ZX-DSP48", QJsonObject{{"version", "DSP48A1V209"}, {"firmwareUrl", "{base}files/firmware/dsp48.bin"}}}});
        // These two variables point the program at the simulator and at the certificate file that
        // goes with it. They must be set before cli() starts the process.
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), sim.baseUrl());
        environment.insert(QStringLiteral("ZORIX_CA_FILE"), sim.caFile());
        const QString a = addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01").path();
        const QString b = addDevice(QStringLiteral("b"), 0xFF, "DSP48A1V203").path();

        // No answer to the question: nothing is written.
        const CliRun run = cli({QStringLiteral("update"), QStringLiteral("--all")});
        // A question left without an answer counts as a cancellation, not as a usage error or a
        // silent yes.
        QCOMPARE(run.exitCode, 8);
        const auto sha = [](const QByteArray &bytes) {
            return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        };
        // The question's device lines, after the lines of the identification.
        const int first = run.err.indexOf(QStringLiteral("  ") + a + QStringLiteral("  ")),
                  second = run.err.indexOf(QStringLiteral("  ") + b + QStringLiteral("  "));
        // indexOf() gives -1 for text that is absent, so the first condition must be checked
        // before the positions mean anything.
        QVERIFY2(first >= 0 && second > first, qPrintable(run.err));
        const int firstFile = run.err.indexOf(QStringLiteral("file dsp12.bin")), secondFile = run.err.indexOf(QStringLiteral("file dsp48.bin"));
        // The expected order is device a, dsp12.bin, device b, dsp48.bin. Were the two files
        // swapped, dsp12.bin would come after the second device and the check would fail.
        QVERIFY2(firstFile > first && firstFile < second && secondFile > second, qPrintable(run.err));
        QVERIFY(run.err.contains(sha(mcuFile108())));
        QVERIFY(run.err.contains(sha(other)));
        for (const Device &device : devices)
            QCOMPARE(device.handler->record().commands, QList<int>());
    }

    // One device has an offer and the other has none. The second is left untouched and still
    // reported as ok, so a bench that is partly up to date does not turn the command into a
    // failure.
    void updateWithAndWithoutOffer()
    {
        VendorSimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        QVERIFY(sim.writeFile(QStringLiteral("firmware/dsp12.bin"), mcuFile108()));
        sim.setFirmware(QJsonObject{{"ZX-DSP12 Pro", QJsonObject{{"version", "DSP12P20-02"},
                                                                  {"firmwareUrl", "{base}files/firmware/dsp12.bin"}}}});
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), sim.baseUrl());
        environment.insert(QStringLiteral("ZORIX_CA_FILE"), sim.caFile());
        const QString offered = addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01").path();
        const QString current = addDevice(QStringLiteral("b"), 0xFF, "DSP48A1V203").path();

        const CliRun run = cli({QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--yes"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 0);
        const QJsonObject written = entryWithPath(run.devices(), offered);
        QCOMPARE(written.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(written.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-02"));
        const QJsonObject untouched = entryWithPath(run.devices(), current);
        QCOMPARE(untouched.value(QStringLiteral("ok")).toBool(), true);
        // No offer is told as a null field that is present; an absent key would be Undefined and
        // fail here.
        QVERIFY(untouched.value(QStringLiteral("offeredVersion")).isNull());
        QCOMPARE(devices.at(0).handler->record().verifyAgainst(mcuFile108()), QStringList());
        // An empty command list shows that the device without an offer was not drawn into the
        // write.
        QCOMPARE(devices.at(1).handler->record().commands, QList<int>());
        // Two models are attached and the server is asked twice, so the model without an offer was
        // asked about as well and not skipped on a guess.
        QCOMPARE(sim.requestsTo(QStringLiteral("/api/v3/machine/pcFirmwareInfo")).size(), 2);
    }

    // No row here ends in a write, not even those that pass --force or --yes. "@mcu" stands for a
    // file path that is known only when the test runs. Usage errors win over missing devices:
    // "flash-device" with a path that does not exist gives 1, not 2.
    void exitCodes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("devicesAttached");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no command") << QStringList() << 1 << 1;
        QTest::newRow("unknown option") << QStringList{"list", "--bogus"} << 1 << 1;
        QTest::newRow("list, nothing attached") << QStringList{"list"} << 0 << 2;
        QTest::newRow("flash, several without --all") << QStringList{"flash", "@mcu", "--force", "--yes"} << 2 << 1;
        QTest::newRow("flash, named device missing") << QStringList{"flash", "@mcu", "--force", "--yes", "--device", "/nowhere"} << 1 << 2;
        // --force settles which file may go into which model but does not answer the question;
        // that takes --yes, so this row ends as cancelled.
        QTest::newRow("flash, not confirmed") << QStringList{"flash", "@mcu", "--force"} << 1 << 8;
        // The reverse of the row before: the question is answered, but neither an option nor a
        // server says that the file fits the device, so the file is refused with 6.
        QTest::newRow("flash, no intent and no server") << QStringList{"flash", "@mcu", "--yes"} << 1 << 6;
        QTest::newRow("flash, --device without a path") << QStringList{"flash", "@mcu", "--force", "--device"} << 1 << 1;
        QTest::newRow("flash, --all with --device") << QStringList{"flash", "@mcu", "--all", "--device", "/nowhere"} << 1 << 1;
        QTest::newRow("flash, an extra word") << QStringList{"flash", "@mcu", "more", "--force", "--yes"} << 1 << 1;
        QTest::newRow("list, an extra word") << QStringList{"list", "more"} << 1 << 1;
        QTest::newRow("--model outside flash") << QStringList{"update", "--model", "X", "--yes"} << 1 << 1;
        QTest::newRow("flash-device by hand") << QStringList{"flash-device", "/nowhere", "@mcu"} << 1 << 1;
        QTest::newRow("--version") << QStringList{"--version"} << 1 << 0;
        QTest::newRow("update, server unreachable") << QStringList{"update", "--yes"} << 1 << 5;
    }
    void exitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, devicesAttached);
        QFETCH(int, exitCode);
        for (int i = 0; i < devicesAttached; ++i)
            addDevice(QStringLiteral("d%1").arg(i), 0x7C, "DSP12P20-01");
        // The replacement looks inside every argument, so rows without "@mcu" pass through
        // unchanged. The file is written for them too, which does no harm to their result.
        arguments.replaceInStrings(QStringLiteral("@mcu"), writeFile(QStringLiteral("fw.bin"), mcuFile108()));
        // A loopback address where no server is expected keeps every row away from a real one and
        // gives the "server unreachable" row its code 5.
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), QStringLiteral("https://127.0.0.1:9/"));
        const CliRun run = cli(arguments);
        QCOMPARE(run.exitCode, exitCode);
        // Holds for every row, the successful --version included: no command reached a device.
        for (const Device &d : devices)
            QCOMPARE(d.handler->record().commands, QList<int>());
    }

    // Errors are one line in the hub's language setting, Japanese when none is saved, as in the hub.
    void errorsInTheHubsLanguage_data()
    {
        QTest::addColumn<int>("languageId");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("line");
        // Each saved language is paired with a locale that does not match it, here English with a
        // Japanese locale, so a program that followed the locale would give the wrong line.
        QTest::newRow("English") << 1 << "ja_JP.UTF-8" << QStringLiteral("zorix-cli: no DSP is attached\n");
        QTest::newRow("Chinese") << 2 << "C" << QStringLiteral("zorix-cli: 未检测到设备\n");
        QTest::newRow("Japanese") << 3 << "C" << QStringLiteral("zorix-cli: デバイスが接続されていません\n");
        // As the hub: no saved choice is Japanese, whatever the locale.
        QTest::newRow("not decided, C locale") << 0 << "C" << QStringLiteral("zorix-cli: デバイスが接続されていません\n");
        QTest::newRow("not decided, Chinese locale") << 0 << "zh_CN.UTF-8" << QStringLiteral("zorix-cli: デバイスが接続されていません\n");
    }
    void errorsInTheHubsLanguage()
    {
        QFETCH(int, languageId);
        QFETCH(QString, locale);
        QFETCH(QString, line);
        // LC_ALL overrides the other locale variables, so the row's locale holds whatever the
        // machine running the test has set.
        environment.insert(QStringLiteral("LC_ALL"), locale);
        // The settings object is a temporary: it is destroyed at the end of this statement, which
        // writes the value out before the program starts and reads it.
        hubSettings(QStringLiteral("setting")).setValue(QStringLiteral("langID"), languageId);
        const CliRun run = cli({QStringLiteral("list")});
        // Set back to 1, English, before any comparison, because a failing QCOMPARE leaves the
        // function at once. Other tests match English messages and would otherwise meet the
        // language of this row.
        hubSettings(QStringLiteral("setting")).setValue(QStringLiteral("langID"), 1);
        QCOMPARE(run.exitCode, 2);
        // The whole of stderr is compared, line end included, so any additional output fails as
        // well.
        QCOMPARE(run.err, line);
    }

    // From the first frame on, no signal and no closed output stops a write: every device begun ends
    // with its new firmware, each result is told, and the command ends "cancelled" (8).
    void interruptionsLeaveNoDeviceHalfWritten_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("count");
        QTest::newRow("SIGINT, one device") << "INT" << 1;
        QTest::newRow("SIGINT, three devices") << "INT" << 3;
        QTest::newRow("SIGTERM to the parent, three devices") << "TERM" << 3;
        QTest::newRow("SIGHUP, one device") << "HUP" << 1;
        QTest::newRow("SIGTERM to the group, three devices") << "group" << 3;
        QTest::newRow("output closed, three devices") << "output" << 3;
        QTest::newRow("parent killed, three devices") << "KILL" << 3;
    }
    // Works in three stages: wait until every device is past its first frames, interrupt in the
    // row's way, then compare exit code, JSON, devices and history. The interruption has to come
    // during the writes, as one that came earlier would only cancel the command.
    void interruptionsLeaveNoDeviceHalfWritten()
    {
        QFETCH(QString, how);
        QFETCH(int, count);
        QStringList paths;
        for (int i = 0; i < count; ++i)
            paths << addDevice(QStringLiteral("d%1").arg(i), 0x7C, "DSP12P20-01").path();
        // The long file makes the writes last, so that all devices can be in progress at the same
        // moment.
        const QByteArray file = longMcuFile();
        // The command's output goes into a pipe the test can close.
        int output[2];
        // O_CLOEXEC keeps the pipe's own descriptors out of the started program. If it inherited
        // the reading end, closing the test's copy would leave a reader behind and the "output"
        // row would not see a broken pipe.
        QCOMPARE(::pipe2(output, O_CLOEXEC), 0); // the command's only reader is the test
        JobProcess process;
        process.setProcessEnvironment(environment);
        // QProcess redirects output only to a file name, so the writing end is named through
        // /proc. The descriptor must stay open until the process has started.
        process.setStandardOutputFile(QStringLiteral("/proc/self/fd/%1").arg(output[1]));
        QStringList arguments{QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), file), QStringLiteral("--model"),
                              QStringLiteral("ZX-DSP12 Pro"), QStringLiteral("--yes"), QStringLiteral("--json")};
        if (count > 1)
            arguments << QStringLiteral("--all");
        process.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"), arguments);
        // Only after the start may the test drop its writing end; keeping it would prevent an end
        // of file in the reads below. The reading end becomes non-blocking, so a read cannot hang
        // while some other process still has the pipe open.
        QVERIFY(process.waitForStarted());
        ::close(output[1]);
        ::fcntl(output[0], F_SETFL, O_NONBLOCK);
        // Every device is being written: its progress has passed its first frames.
        QString err;
        // Holds the devices whose progress has been seen. A set counts a device once however many
        // of its lines match.
        QSet<QString> writing;
        QDeadlineTimer deadline(60000);
        QSignalSpy progress(&process, &QProcess::readyReadStandardError);
        // Ends when all devices are writing, after 60 seconds, or when the program has stopped;
        // the count is checked after the loop, so the last two fail the test there.
        while (writing.size() < count && !deadline.hasExpired() && process.state() == QProcess::Running) {
            // The wait gets at least 1 ms, also when the deadline runs out between the loop's
            // check and this call.
            if (!progress.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
                break;
            // Output may arrive in pieces that cut a line in two, so everything read so far is
            // kept and searched again.
            err += QString::fromUtf8(process.readAllStandardError());
            // The pattern accepts 1% to 99%. "0%" fails on its first digit, so a device that has
            // only been announced does not count, and "100%" has one digit too many, so a finished
            // one does not count either. The path is escaped because it may contain characters
            // with a meaning in a pattern.
            for (const QString &path : qAsConst(paths))
                if (QRegularExpression(QRegularExpression::escape(path) + QStringLiteral(": [1-9][0-9]?%")).match(err).hasMatch())
                    writing.insert(path);
        }
        // Without this the interruption could come before a device has begun, and the checks below
        // would judge a different case.
        QCOMPARE(writing.size(), count);
        // A negative number passed to kill() means the process group with that id. The "group" row
        // therefore needs the program to lead a group of its own, and the signal then also reaches
        // the writers that belong to it.
        const pid_t pid = pid_t(process.processId());
        if (how == QLatin1String("INT"))
            ::kill(pid, SIGINT);
        else if (how == QLatin1String("TERM"))
            ::kill(pid, SIGTERM);
        else if (how == QLatin1String("HUP"))
            ::kill(pid, SIGHUP);
        else if (how == QLatin1String("group"))
            ::kill(-pid, SIGTERM);
        else if (how == QLatin1String("KILL"))
            ::kill(pid, SIGKILL);
        else
            ::close(output[0]);
        // `finished` is emitted when the test processes events, which it does not do between the
        // interruption and this wait, so the spy is in time. The state check covers a process
        // already known to have ended.
        QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        QVERIFY(process.state() == QProcess::NotRunning || finished.wait(60000));
        err += QString::fromUtf8(process.readAllStandardError());
        QByteArray out;
        // In the "output" row the reading end is already closed, so there is nothing to collect
        // and no JSON to check later.
        if (how != QLatin1String("output")) {
            char buffer[4096];
            ssize_t n;
            // Stops at the end of the file, where read() gives 0, and also at -1, which a
            // non-blocking pipe gives when it is empty but still open for writing.
            while ((n = ::read(output[0], buffer, sizeof buffer)) > 0)
                out.append(buffer, int(n));
            ::close(output[0]);
        }
        if (how == QLatin1String("KILL")) {
            ::close(output[0]);
            // The writers go on without their parent, each to its end, and record it.
            const auto allWritten = [&] {
                // The history is read anew on every try. A write still running is not ok yet and
                // adds nothing, so the result turns true once all `count` writes have ended well.
                const QJsonArray writes = history();
                int good = 0;
                for (const QJsonValue &w : writes)
                    good += w.toObject().value(QStringLiteral("ok")).toBool() ? 1 : 0;
                return good == count;
            };
            // The parent is gone and there is no process left to wait for, so the history is
            // polled instead, for up to 60 seconds.
            QTRY_VERIFY_WITH_TIMEOUT(allWritten(), 60000);
            for (int i = 0; i < count; ++i)
                QCOMPARE(devices.at(size_t(i)).handler->record().verifyAgainst(file), QStringList());
            return;
        }
        // NormalExit means the program ended by itself: the signal was handled and did not
        // terminate it.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // The code is 8 although every write succeeds, because the command was interrupted.
        // QVERIFY2 is used to show the program's stderr when this fails.
        QVERIFY2(process.exitCode() == 8, qPrintable(err));
        for (int i = 0; i < count; ++i) {
            QCOMPARE(devices.at(size_t(i)).handler->record().verifyAgainst(file), QStringList());
            QVERIFY(devices.at(size_t(i)).handler->record().completed);
        }
        if (how != QLatin1String("output")) {
            const QJsonObject json = QJsonDocument::fromJson(out).object();
            // The two levels differ on purpose: the document says 8 and interrupted, while each
            // device below says ok with its new version.
            QCOMPARE(json.value(QStringLiteral("exitCode")).toInt(), 8);
            QCOMPARE(json.value(QStringLiteral("interrupted")).toBool(), true);
            for (const QString &path : qAsConst(paths)) {
                const QJsonObject d = entryWithPath(json.value(QStringLiteral("devices")).toArray(), path);
                QCOMPARE(d.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-02"));
                QCOMPARE(d.value(QStringLiteral("ok")).toBool(), true);
            }
        }
        // The history has each write, ended well. A write the signal caught is marked interrupted and
        // was told to go on; on a loaded machine one may have ended just before the signal came.
        const QJsonArray writes = history();
        // One entry per device; a write that was started again after the signal would show up as
        // an additional one.
        QCOMPARE(writes.size(), count);
        int caught = 0;
        for (const QJsonValue &w : writes) {
            const QJsonObject write = w.toObject();
            QCOMPARE(write.value(QStringLiteral("ok")).toBool(), true);
            QCOMPARE(write.value(QStringLiteral("versionAfter")).toString(), QStringLiteral("DSP12P20-02"));
            // An entry that is not marked may belong to a write that ended before the signal, so
            // it owes no message about going on.
            if (!write.value(QStringLiteral("interrupted")).toBool())
                continue;
            ++caught;
            const QString path = write.value(QStringLiteral("devicePath")).toString();
            QVERIFY2(err.contains(path + QStringLiteral(": the write goes on to its end: do not unplug the device")),
                     qPrintable(err));
        }
        // If every write had ended before the interruption, all the checks above would pass
        // without having tested anything; at least one must have been caught.
        QVERIFY(caught > 0);
    }

    // A signal at the question cancels: nothing is written, and the answer says so.
    void signalAtTheQuestionCancels()
    {
        const Device &device = addDevice(QStringLiteral("x"), 0x7C, "DSP12P20-01");
        // The process is driven by hand because the signal has to reach it while it is waiting,
        // which a finished run from cli() does not allow.
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"),
                      {QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), mcuFile108()), QStringLiteral("--force"),
                       QStringLiteral("--json")});
        QVERIFY(process.waitForStarted());
        QString err;
        // Waiting for the prompt itself ensures that the signal meets the question and not the
        // identification before it. The text read on the way stays in `err` for the next two
        // checks.
        QVERIFY(readErrorUntil(process, err, QStringLiteral("[y/N]"), 30000));
        QVERIFY(err.contains(device.path()));
        QVERIFY(err.contains(QStringLiteral("SHA-256 ") + QString::fromLatin1(QCryptographicHash::hash(mcuFile108(), QCryptographicHash::Sha256).toHex())));
        ::kill(pid_t(process.processId()), SIGINT);
        QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        QVERIFY(process.state() == QProcess::NotRunning || finished.wait(30000));
        QCOMPARE(process.exitCode(), 8);
        const QJsonObject json = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
        QCOMPARE(json.value(QStringLiteral("exitCode")).toInt(), 8);
        // The device's own entry also says 8, so a reader of the JSON can tell a cancelled device
        // from a failed one, which has 4.
        QCOMPARE(json.value(QStringLiteral("devices")).toArray().first().toObject().value(QStringLiteral("exitCode")).toInt(), 8);
        QCOMPARE(device.handler->record().burstReports, 0);
    }

    // A device named by a path relative to the working folder, and a file named after "--".
    void relativeDeviceAndEndOfOptions()
    {
        const Device &device = addDevice(QStringLiteral("x"), 0x7C, "DSP12P20-01");
        // Only the bare file name is passed; it leads to the device because the command runs in
        // the device's folder. The answer must then give the full path, not the name as typed.
        const QString name = QFileInfo(device.path()).fileName();
        const CliRun identify = cli({QStringLiteral("identify"), QStringLiteral("--json"), QStringLiteral("--device"), name},
                                    120000, QFileInfo(device.path()).absolutePath());
        QCOMPARE(identify.exitCode, 0);
        QCOMPARE(identify.devices().first().toObject().value(QStringLiteral("path")).toString(), device.path());
        // A name beginning with "-" would be read as an option. The "--" before it ends the
        // options, and running in the file's folder lets the bare name find it.
        writeFile(QStringLiteral("-fw.bin"), mcuFile108());
        const CliRun flash = cli({QStringLiteral("flash"), QStringLiteral("--force"), QStringLiteral("--yes"), QStringLiteral("--json"),
                                  QStringLiteral("--"), QStringLiteral("-fw.bin")},
                                 120000, fileDir->path());
        QVERIFY2(flash.exitCode == 0, qPrintable(flash.err));
        QCOMPARE(device.handler->record().verifyAgainst(mcuFile108()), QStringList());
    }

    // A file goes only into the model it is meant for, and only when its sections are plausible.
    void fileIntoTheRightModelOnly_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("intent");
        QTest::addColumn<int>("server"); // 0 none, 1 offers another file, 2 offers this one
        QTest::addColumn<int>("exitCode");
        // Built to be large as a file but short in its first section: "WMCU" follows after 4 +
        // 1000 bytes, the text so far comes to 1108 bytes, and the padding brings the whole to
        // 0x40010, which is 262160 bytes.
        QByteArray shortDsp("WDSP");
        shortDsp += QByteArray(1000, '\x11') + "WMCU" + QByteArray(100, '\x22');
        shortDsp += QByteArray(0x40010 - shortDsp.size(), '\x33');
        // Only the two bytes "ab" lie between the first tag and the next one, so the first section
        // ends before a header could fit. The 60 bytes after "WPAN" belong to the second section.
        const QByteArray shortSection = QByteArray("WMCU") + "ab" + "WPAN" + QByteArray(60, '\x05');
        QTest::newRow("its model named") << mcuFile108() << QStringList{"--model", "ZX-DSP12 Pro"} << 0 << 0;
        // The model's name is compared without regard to case.
        QTest::newRow("model named in other case") << mcuFile108() << QStringList{"--model", "zx-dsp12 pro"} << 0 << 0;
        QTest::newRow("another model's file") << mcuFile108() << QStringList{"--model", "ZX-DSP48"} << 0 << 6;
        QTest::newRow("no intent, the server offers another") << mcuFile108() << QStringList() << 1 << 6;
        QTest::newRow("no intent, the server offers this one") << mcuFile108() << QStringList() << 2 << 0;
        QTest::newRow("random tagged file, no intent") << randomTaggedFile() << QStringList() << 0 << 6;
        // --force sets aside the question of the model, not the check of the sections. The same
        // holds for --model, as the row with the named model shows.
        QTest::newRow("DSP section shorter than its image, forced") << shortDsp << QStringList{"--force"} << 0 << 6;
        QTest::newRow("section shorter than its header, forced") << shortSection << QStringList{"--force"} << 0 << 6;
        QTest::newRow("section shorter than its header, model named") << shortSection << QStringList{"--model", "ZX-DSP12 Pro"} << 0 << 6;
        // 16 MiB plus the 4 bytes of the tag, 16777220 bytes in all. The tag is valid, so it is
        // the size that has to lead to the refusal.
        QTest::newRow("larger than any firmware, forced")
            << QByteArray("WMCU") + QByteArray(16 * 1024 * 1024, '\x44') << QStringList{"--force"} << 0 << 6;
    }
    // Each row gives a file, the options that state its purpose and the server's offer. A file
    // that is let through must arrive complete, and a refused one must leave the device without a
    // single command.
    void fileIntoTheRightModelOnly()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, intent);
        QFETCH(int, server);
        QFETCH(int, exitCode);
        VendorSimProcess sim;
        // The default for rows without a server. insert() replaces an earlier value, so the block
        // below overrides it with the simulator's address.
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), QStringLiteral("https://127.0.0.1:9/"));
        if (server != 0) {
            QVERIFY2(sim.start(), qPrintable(sim.errorText()));
            // With server 2 the same bytes are offered under another name, "offered.bin" instead
            // of "fw.bin", so it must be the content that matches. With server 1 the bytes differ
            // and the file is refused.
            QVERIFY(sim.writeFile(QStringLiteral("firmware/offered.bin"), server == 2 ? file : mcuFile108() + "other"));
            sim.setFirmware(QJsonObject{{"ZX-DSP12 Pro", QJsonObject{{"version", "DSP12P20-09"},
                                                                  {"firmwareUrl", "{base}files/firmware/offered.bin"}}}});
            environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), sim.baseUrl());
            environment.insert(QStringLiteral("ZORIX_CA_FILE"), sim.caFile());
        }
        const Device &device = addDevice(QStringLiteral("x"), 0x7C, "DSP12P20-01", [](DspFirmwareUpdateConfig &c) { c.eraseMs = 20; });
        const CliRun run = cli(QStringList{QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), file), QStringLiteral("--yes"),
                                           QStringLiteral("--json")} + intent);
        QVERIFY2(run.exitCode == exitCode, qPrintable(run.err));
        // The code inside the document must agree with the code of the process, for refusals as
        // well.
        QCOMPARE(run.json().value(QStringLiteral("exitCode")).toInt(), exitCode);
        if (exitCode == 0) {
            QCOMPARE(device.handler->record().verifyAgainst(file), QStringList());
            return;
        }
        QCOMPARE(device.handler->record().burstReports, 0);
        QCOMPARE(device.handler->record().commands, QList<int>());
        // A refusal must give its reason in the JSON too; a bare code would leave a script without
        // an explanation.
        QVERIFY(!run.json().value(QStringLiteral("error")).toString().isEmpty());
        QVERIFY2(!run.err.contains(QStringLiteral("cannot read")), qPrintable(run.err)); // every file here is readable
    }

    // A failed write outranks a held device listed after it; results keep the listing order.
    void updateFailedWriteOutranksHeld()
    {
        VendorSimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        QVERIFY(sim.writeFile(QStringLiteral("firmware/dsp12.bin"), mcuFile108()));
        sim.setFirmware(QJsonObject{{"ZX-DSP12 Pro", QJsonObject{{"version", "DSP12P20-02"},
                                                                  {"firmwareUrl", "{base}files/firmware/dsp12.bin"}}}});
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), sim.baseUrl());
        environment.insert(QStringLiteral("ZORIX_CA_FILE"), sim.caFile());
        const QString failing = addDevice(QStringLiteral("a"), 0x7C, "DSP12P20-01", [](DspFirmwareUpdateConfig &c) {
                                    c.unplugAtFrame = 3;
                                }).path();
        Device &held = addDevice(QStringLiteral("b"), 0x7C, "DSP12P20-01");
        held.dsp->setOpenMode(VirtualDsp::OpenMode::Refuse);
        const CliRun run = cli({QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--yes"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 4);
        QCOMPARE(run.json().value(QStringLiteral("exitCode")).toInt(), 4);
        const QJsonArray list = run.devices();
        QCOMPARE(list.size(), 2);
        // Read by index and not by path: here the order of the entries is itself what is checked.
        QCOMPARE(list.at(0).toObject().value(QStringLiteral("path")).toString(), failing);
        QCOMPARE(list.at(0).toObject().value(QStringLiteral("exitCode")).toInt(), 4);
        QCOMPARE(list.at(0).toObject().value(QStringLiteral("offeredVersion")).toString(), QStringLiteral("DSP12P20-02"));
        QCOMPARE(list.at(0).toObject().value(QStringLiteral("previousVersion")).toString(), QStringLiteral("DSP12P20-01"));
        QCOMPARE(list.at(1).toObject().value(QStringLiteral("path")).toString(), held.path());
        QCOMPARE(list.at(1).toObject().value(QStringLiteral("exitCode")).toInt(), 3);
    }

    // Every command answers --json with one document of the manual's schema, whatever its end.
    void jsonSchemaOfEveryAnswer_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("devicesAttached");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("fields");
        // The fields common to every answer, an unknown command included. The writing commands add
        // to them in the next list.
        const QStringList base{"schemaVersion", "command", "exitCode", "error"};
        const QStringList write = base + QStringList{"devices", "interrupted"};
        QTest::newRow("list") << QStringList{"list"} << 1 << 0 << base + QStringList{"devices"};
        QTest::newRow("list, none") << QStringList{"list"} << 0 << 2 << base + QStringList{"devices"};
        QTest::newRow("identify") << QStringList{"identify"} << 1 << 0 << base + QStringList{"devices"};
        QTest::newRow("identify, no such device") << QStringList{"identify", "--device", "/nowhere"} << 1 << 2 << base + QStringList{"devices"};
        QTest::newRow("flash") << QStringList{"flash", "@mcu", "--force", "--yes"} << 1 << 0 << write + QStringList{"file"};
        QTest::newRow("flash, refused file") << QStringList{"flash", "@bad", "--force", "--yes"} << 1 << 6 << write + QStringList{"file"};
        QTest::newRow("flash, no device") << QStringList{"flash", "@mcu", "--force", "--yes"} << 0 << 2 << write + QStringList{"file"};
        QTest::newRow("flash, cancelled") << QStringList{"flash", "@mcu", "--force"} << 1 << 8 << write + QStringList{"file"};
        // "file" is expected even though no file was named; the key stays and only its value can
        // say that there is none.
        QTest::newRow("flash, usage") << QStringList{"flash"} << 1 << 1 << write + QStringList{"file"};
        QTest::newRow("update, server unreachable") << QStringList{"update", "--yes"} << 1 << 5 << write;
        QTest::newRow("apps") << QStringList{"apps"} << 0 << 0 << base + QStringList{"cacheFolder", "apps"};
        QTest::newRow("history") << QStringList{"history"} << 0 << 0 << base + QStringList{"writes"};
        QTest::newRow("catalogue, server unreachable") << QStringList{"catalogue"} << 0 << 5 << base + QStringList{"models"};
        QTest::newRow("unknown command") << QStringList{"bogus"} << 0 << 1 << base;
    }
    void jsonSchemaOfEveryAnswer()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, devicesAttached);
        QFETCH(int, exitCode);
        QFETCH(QStringList, fields);
        for (int i = 0; i < devicesAttached; ++i)
            addDevice(QStringLiteral("d%1").arg(i), 0x7C, "DSP12P20-01");
        arguments.replaceInStrings(QStringLiteral("@mcu"), writeFile(QStringLiteral("fw.bin"), mcuFile108()));
        // The first section is two bytes long, so this file is refused even with --force, as in
        // fileIntoTheRightModelOnly().
        arguments.replaceInStrings(QStringLiteral("@bad"), writeFile(QStringLiteral("bad.bin"), QByteArray("WMCUabWPAN") + QByteArray(20, 'x')));
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), QStringLiteral("https://127.0.0.1:9/"));
        // The operator adds --json to `arguments` itself; the command remains the first element,
        // which the check for "identify" below relies on.
        const CliRun run = cli(arguments << QStringLiteral("--json"));
        QCOMPARE(run.exitCode, exitCode);
        // Exactly one document.
        QJsonParseError parsed;
        // fromJson() reports an error for anything that follows the first document, so a
        // successful parse proves that stdout holds one document and no stray text.
        const QJsonDocument document = QJsonDocument::fromJson(run.out, &parsed);
        QCOMPARE(parsed.error, QJsonParseError::NoError);
        const QJsonObject json = document.object();
        QStringList keys = json.keys();
        keys.sort();
        fields.sort();
        // Equality in both directions: a missing key fails and so does an additional one. Sorting
        // both lists first makes the order in the table irrelevant.
        QCOMPARE(keys, fields);
        QCOMPARE(json.value(QStringLiteral("schemaVersion")).toInt(), 1);
        // The type is checked separately because toInt() gives 0 for a string or an absent value,
        // which would pass in the rows that expect 0.
        QVERIFY(json.value(QStringLiteral("exitCode")).isDouble());
        QCOMPARE(json.value(QStringLiteral("exitCode")).toInt(), exitCode);
        // "error" is null exactly when the code is 0; the next line adds that it is text in all
        // other cases.
        QCOMPARE(json.value(QStringLiteral("error")).isNull(), exitCode == 0);
        QVERIFY(exitCode == 0 || json.value(QStringLiteral("error")).isString());
        // Of the listed commands, flash and update have this key, so it serves to tell the writing
        // commands from the others when the device fields are put together.
        const bool written = json.contains(QStringLiteral("interrupted"));
        QStringList deviceFields{"path", "port", "usbSerial", "release", "held", "answered", "startTag",
                                 "firmwareVersion", "serialNumber", "model", "error", "lastWriteInterrupted"};
        if (written)
            deviceFields << QStringList{"ok", "exitCode", "previousVersion", "offeredVersion"};
        if (arguments.first() == QLatin1String("identify"))
            deviceFields << QStringLiteral("snBlock");
        deviceFields.sort();
        // Runs zero times when the answer has no devices or no such key, so those rows are judged
        // by their top-level fields alone.
        for (const QJsonValue &value : json.value(QStringLiteral("devices")).toArray()) {
            const QJsonObject d = value.toObject();
            QStringList present = d.keys();
            present.sort();
            QCOMPARE(present, deviceFields);
            QVERIFY(d.value(QStringLiteral("release")).isDouble());
            // A device that did not answer has no tag, so null is allowed here, while "release"
            // has to be a number.
            QVERIFY(d.value(QStringLiteral("startTag")).isDouble() || d.value(QStringLiteral("startTag")).isNull());
            if (written)
                QVERIFY(d.value(QStringLiteral("exitCode")).isDouble());
        }
        // Skipped for commands without a file and where the value is not an object. For the others
        // the hash must have 64 characters, two hexadecimal digits for each of the 32 bytes of
        // SHA-256.
        if (json.value(QStringLiteral("file")).isObject()) {
            const QJsonObject file = json.value(QStringLiteral("file")).toObject();
            QVERIFY(file.value(QStringLiteral("size")).isDouble());
            QCOMPARE(file.value(QStringLiteral("sha256")).toString().size(), 64);
            QVERIFY(file.value(QStringLiteral("sections")).toArray().first().toObject().value(QStringLiteral("offset")).isDouble());
        }
    }

    // `catalogue` fetches and saves the catalogue; `update` on a bench without one fetches it first.
    void catalogueFetchedAndSaved()
    {
        VendorSimProcess sim;
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        // One model, whose mcuVersion "NEW8AAAA" is the beginning of the version "NEW8AAAA01" that
        // the device below reports. No firmware is set up, so the update finds the model but has
        // nothing to write.
        sim.setCatalogue(QJsonObject{{"macList", QJsonArray{QJsonObject{{"macName", "ZX-NEW8"}, {"mcuVersion", "NEW8AAAA"}, {"version", "1.0.0"}}}},
                                     {"appList", QJsonArray()}});
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), sim.baseUrl());
        environment.insert(QStringLiteral("ZORIX_CA_FILE"), sim.caFile());
        // A fresh bench: no catalogue saved.
        const QSettings::SettingsMap saved = [] {
            QSettings::SettingsMap map;
            QSettings records = hubSettings(QStringLiteral("jsondata"));
            for (const QString &key : records.allKeys())
                map.insert(key, records.value(key));
            records.clear();
            return map;
        }();
        const Device &device = addDevice(QStringLiteral("x"), 0x7C, "NEW8AAAA01");
        // update has to run before catalogue: the other way round it would find a catalogue
        // already saved and would not have to fetch one itself.
        const CliRun update = cli({QStringLiteral("update"), QStringLiteral("--yes"), QStringLiteral("--json")});
        const CliRun run = cli({QStringLiteral("catalogue"), QStringLiteral("--json")});
        {
            // The records are restored before the first check, because a failing check leaves the
            // function and later tests would be left with the small catalogue. Clearing first
            // removes what the two commands saved.
            QSettings records = hubSettings(QStringLiteral("jsondata"));
            records.clear();
            for (auto it = saved.cbegin(); it != saved.cend(); ++it)
                records.setValue(it.key(), it.value());
        }
        // The device's model is known from the fetched catalogue: nothing offered for it.
        QVERIFY2(update.exitCode == 0, qPrintable(update.err));
        QCOMPARE(update.devices().first().toObject().value(QStringLiteral("model")).toString(), QStringLiteral("ZX-NEW8"));
        QCOMPARE(run.exitCode, 0);
        const QJsonArray models = run.json().value(QStringLiteral("models")).toArray();
        // Exactly the one model of the simulator: the answer comes from the fetched catalogue with
        // nothing left over from the earlier records.
        QCOMPARE(models.size(), 1);
        QCOMPARE(models.first().toObject().value(QStringLiteral("model")).toString(), QStringLiteral("ZX-NEW8"));
        QCOMPARE(device.handler->record().burstReports, 0);
    }

    // A device of unknown model ends with 9 and not with 5, although the server cannot be reached
    // either. The message must name both ways on: fetch the catalogue, or name the model by hand.
    void unknownModelSaysWhatToDo()
    {
        environment.insert(QStringLiteral("ZORIX_SERVER_BASE_URL"), QStringLiteral("https://127.0.0.1:9/"));
        addDevice(QStringLiteral("x"), 0x7C, "NOPE0001");
        const CliRun run = cli({QStringLiteral("update"), QStringLiteral("--yes")});
        QCOMPARE(run.exitCode, 9);
        QVERIFY(run.err.contains(QStringLiteral("zorix-cli catalogue")));
        QVERIFY(run.err.contains(QStringLiteral("--model")));
    }

    // Four devices are identified at once: each answers, in listing order.
    void listIdentifiesInParallel()
    {
        QStringList paths;
        // Devices with tag 0xFF are used because they give a serial number, which shows that each
        // was really asked and not just listed.
        for (int i = 0; i < 4; ++i)
            paths << addDevice(QStringLiteral("d%1").arg(i), 0xFF, "DSP48A1V203").path();
        const CliRun run = cli({QStringLiteral("list"), QStringLiteral("--json")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.devices().size(), 4);
        for (int i = 0; i < 4; ++i) {
            const QJsonObject d = run.devices().at(i).toObject();
            // The index ties each result to its place: answers may come in at different times, but
            // the entries must follow the order in which the devices were attached.
            QCOMPARE(d.value(QStringLiteral("path")).toString(), paths.at(i));
            QCOMPARE(d.value(QStringLiteral("model")).toString(), QStringLiteral("ZX-DSP48"));
            QVERIFY(!d.value(QStringLiteral("serialNumber")).toString().isEmpty());
        }
    }

    // A device another program is writing is held, also while it restarts and is not listed.
    void deviceWrittenElsewhereIsHeld_data()
    {
        QTest::addColumn<bool>("restarting");
        QTest::newRow("listed") << false;
        QTest::newRow("restarting, not listed") << true;
    }
    void deviceWrittenElsewhereIsHeld()
    {
        QFETCH(bool, restarting);
        Device &device = addDevice(QStringLiteral("x"), 0x7C, "DSP12P20-01");
        // The path is taken before the device may be unplugged, as it is needed afterwards to find
        // the entry.
        const QString path = device.path();
        // The claim of another program's write: a process of its own holds it.
        ForeignWriteClaim claim;
        // start() must succeed before the program runs; without the claim in place the device
        // would be an ordinary free one.
        QVERIFY(claim.start(path));
        if (restarting)
            device.dsp->unplug();
        const CliRun run = cli({QStringLiteral("list"), QStringLiteral("--json")});
        // A listed device that is held leaves the code at 0, as in listThreeDevicesOneHeld(). When
        // the claim is the only sign of the device, the command ends with 3 and an error instead
        // of reporting that nothing is attached.
        QCOMPARE(run.exitCode, restarting ? 3 : 0);
        QCOMPARE(run.json().value(QStringLiteral("error")).isNull(), !restarting);
        const QJsonObject d = entryWithPath(run.devices(), path);
        QCOMPARE(d.value(QStringLiteral("held")).toBool(), true);
        // The wording differs from "held by another program", which is the answer when the open
        // itself is refused. Here the claim is what gives the device away.
        QVERIFY(d.value(QStringLiteral("error")).toString().contains(QStringLiteral("being written by another program")));
        const CliRun identify = cli({QStringLiteral("identify"), QStringLiteral("--device"), path});
        QCOMPARE(identify.exitCode, 3);
        // Neither command tried to connect; the claim was noticed before an open could disturb the
        // other program's write.
        QCOMPARE(device.dsp->hostsAccepted(), 0);
    }

    // A writer killed mid-write leaves its write unfinished in the history, and `list` says so.
    void killedWriterLeavesUnfinishedWrite()
    {
        const Device &device = addDevice(QStringLiteral("x"), 0x7C, "DSP12P20-01");
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"),
                      {QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), longMcuFile()), QStringLiteral("--force"),
                       QStringLiteral("--yes")});
        QVERIFY(process.waitForStarted());
        QString err;
        // At 20% the write is surely under way and, with the long file, still far from its end, so
        // the kill strikes in the middle.
        QVERIFY(readErrorUntil(process, err, device.path() + QStringLiteral(": 20%"), 60000));
        // The writer is the parent's child.
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(process.processId()));
        QVERIFY(children.open(QIODevice::ReadOnly));
        const QList<QByteArray> pids = children.readAll().trimmed().split(' ');
        // With one device there must be one child. The check also makes sure that the signal below
        // goes to the writer and to no other process.
        QCOMPARE(pids.size(), 1);
        ::kill(pid_t(pids.first().toInt()), SIGKILL);
        QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        QVERIFY(process.state() == QProcess::NotRunning || finished.wait(60000));
        // The parent survives its writer and reports the loss as a failed write.
        QCOMPARE(process.exitCode(), 4);
        const QJsonArray writes = history();
        QCOMPARE(writes.size(), 1);
        // SIGKILL leaves the writer no chance to record an end, so the entry made at the start
        // stays as it was. This is the mark that `list` and `history` go by below.
        QCOMPARE(writes.first().toObject().value(QStringLiteral("finished")).toBool(), false);
        // The device comes back by itself in the simulator once its host is gone; list marks it.
        device.dsp->unplug();
        QVERIFY(device.dsp->plug());
        const CliRun list = cli({QStringLiteral("list")});
        QVERIFY2(list.out.contains("write interrupted: write it again"), list.out.constData());
        const CliRun text = cli({QStringLiteral("history")});
        QVERIFY(text.out.contains("unfinished"));
    }

    // The hub and the command line never share a device: each refuses the one the other holds.
    void exclusiveAgainstRunningHub_data()
    {
        QTest::addColumn<bool>("hubFirst");
        QTest::newRow("hub holds, command line refused") << true;
        QTest::newRow("command line holds, hub leaves it") << false;
    }
    // Runs the hub and the command line against one device, in both orders. Whoever comes first is
    // slowed down by the device's late answers, which gives the second time to run into the held
    // device.
    void exclusiveAgainstRunningHub()
    {
        QFETCH(bool, hubFirst);
        VendorSimProcess sim({QStringLiteral("--demo")});
        QVERIFY2(sim.start(), qPrintable(sim.errorText()));
        // Slow answers keep the device held for a while by whoever identifies it.
        Device &device = addDevice(QStringLiteral("dsp"), 0x7C, "DSP12P20-01", [](DspFirmwareUpdateConfig &c) {
            c.normal.latencyMs = 8000;
        });
        // Taken before the next line adds the command line's timings, so the hub's environment
        // does not contain them.
        const QProcessEnvironment hubEnvironment = sim.hubEnvironment(environment);
        // The device takes 8000 ms for an answer. The limit of 20000 ms lets the command line wait
        // that long instead of giving the device up as silent.
        environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"), QStringLiteral("answerLimitMs=20000,tagRetryMs=200"));

        QProcess hub;
        hub.setProcessEnvironment(hubEnvironment);
        // canReadLine() and readLine() work on the current read channel, and the status lines
        // looked for below come on stderr.
        hub.setReadChannel(QProcess::StandardError);
        QProcess cliProcess;
        cliProcess.setProcessEnvironment(environment);
        const auto startHub = [&] {
            hub.start(QStringLiteral(ZORIX_BIN_DIR "/ZORIX"), QStringList());
            QVERIFY(hub.waitForStarted());
        };
        if (hubFirst) {
            startHub();
            // The hub must really have the device open before the command line tries; a started
            // hub process alone does not prove that.
            QVERIFY(device.dsp->waitForHost(true, 60000));
            const CliRun run = cli({QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), mcuFile108()),
                                    QStringLiteral("--force"), QStringLiteral("--yes"), QStringLiteral("--json")});
            // The refusal comes as "held" and not as a failed write, and the device has received
            // nothing of the file.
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
                // Complete lines already in the buffer bring no further signal, so the wait is
                // taken only when there is none to read.
                if (!hub.canReadLine() && !output.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
                    break;
                while (hub.canReadLine())
                    noDevice = noDevice || hub.readLine().trimmed() == "[status] 0";
            }
            QVERIFY(noDevice);
            QSignalSpy finished(&cliProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
            QVERIFY(cliProcess.state() == QProcess::NotRunning || finished.wait(60000));
            // The hub's attempt must not have disturbed the command line: its identification runs
            // to the end and gives the version.
            QCOMPARE(cliProcess.exitCode(), 0);
            const QJsonObject d = QJsonDocument::fromJson(cliProcess.readAllStandardOutput())
                                      .object().value(QStringLiteral("devices")).toArray().first().toObject();
            QCOMPARE(d.value(QStringLiteral("firmwareVersion")).toString(), QStringLiteral("DSP12P20-01"));
        }
        // The hub keeps running by itself, so the test ends it; waitForFinished() then lets the
        // process be gone before its QProcess is destroyed.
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
            // The device insists on a pause of this length, and the command line is told the same
            // 6000 ms below. The two have to agree, or the program would return to the device
            // before it is ready.
            c.requiredRestartPauseMs = LongPauseMs;
        });
        // Derived before the timings are added, so that they reach the command line and not the
        // hub.
        const QProcessEnvironment hubEnvironment = sim.hubEnvironment(environment);
        environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"),
                           QStringLiteral("restartPauseMs=%1,tagRetryMs=200,answerLimitMs=3000").arg(LongPauseMs));
        QProcess hub;
        hub.setProcessEnvironment(hubEnvironment);
        hub.start(QStringLiteral(ZORIX_BIN_DIR "/ZORIX"), QStringList());
        QVERIFY(hub.waitForStarted());
        // The hub has identified the device and let go of it.
        QVERIFY(device.dsp->waitForHost(true, 60000));
        // The hub must have let go first; a flash started while it still has the device open would
        // end with 3 and test something else.
        QVERIFY(device.dsp->waitForHost(false, 60000));

        const QByteArray file = mcuFile108();
        const CliRun run = cli({QStringLiteral("flash"), writeFile(QStringLiteral("fw.bin"), file), QStringLiteral("--yes"),
                                QStringLiteral("--model"), QStringLiteral("ZX-DSP12 Pro"), QStringLiteral("--json")});
        // The write makes connections of its own, so the count is taken after it. The hub has to
        // push the number beyond this value to prove that it came back.
        const int connectionsAfterWrite = device.dsp->hostsAccepted();
        const bool hubTookItUp = device.dsp->waitForHost(true, 30000);
        // The hub is stopped once the results are collected and before they are checked, so a
        // failing check does not leave it running.
        hub.kill();
        hub.waitForFinished();
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(hubTookItUp && device.dsp->hostsAccepted() > connectionsAfterWrite, "the hub detects the device once the write is over");
        // A hub that had opened the device during its restart would have broken into the write;
        // the complete image shows that it kept away.
        QCOMPARE(device.handler->record().verifyAgainst(file), QStringList());
        QVERIFY(device.handler->record().completed);
        QCOMPARE(run.devices().first().toObject().value(QStringLiteral("firmwareVersion")).toString(),
                 QStringLiteral("DSP12P20-02"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The class is declared in a
// source file, which is why its generated moc code has to be included after it.
QTEST_GUILESS_MAIN(CliTest)
#include "tst_cli.moc"
