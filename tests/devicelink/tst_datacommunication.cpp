// Identification worker against simulated devices: which commands go out, how the answers fill
// DeviceSysData, model recognition, lost devices and stopping.

#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DspProtocolHandler.h"
#include "HID_UsbTool.h"
#include "LinkTimings.h"
#include "VirtualDsp.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Receives the worker's signals on the test thread, queued as the main window does.
class SignalRelay : public QObject
{
    Q_OBJECT
public:
    // Create the relay before the worker starts, because a signal emitted without a connection is
    // lost. The relay belongs to the thread that constructs it, so what the worker emits in its
    // own thread is delivered while the test's event loop runs, for example inside
    // QSignalSpy::wait.
    explicit SignalRelay(DataCommunication *worker)
    {
        connect(worker, &DataCommunication::readSysDataOver, this, &SignalRelay::identified);
        connect(worker, &DataCommunication::USB_Closed, this, &SignalRelay::closed);
        // Both verdicts feed one signal, so a test can wait for whichever comes first. These
        // connections stay within one thread and are direct, so the spy on the verdict itself has
        // its entry too by the time a wait on outcome returns.
        connect(this, &SignalRelay::identified, this, &SignalRelay::outcome);
        connect(this, &SignalRelay::closed, this, &SignalRelay::outcome);
    }
signals:
    void identified();
    void closed(bool m);
    void outcome();
};

// Nothing means that no signal came within the waiting time; twoWorkersKeepTheirOwnLinks also uses
// it for a device that could not be opened.
enum class Result { Identified, Closed, Nothing };

// Result of one identify() call, filled after the worker has ended. When a check inside identify()
// fails before that, the defaults below remain and say nothing about the device.
struct Outcome
{
    Result result = Result::Nothing;
    // One entry per USB_Closed that reached the relay, in order of arrival.
    QList<bool> closedArguments;
    QString version;
    int modelIndex = -1;
    bool matched = false;
    QList<int> commands;
    QByteArray snBlock;
    qint64 elapsedMs = 0;
};

// The order counts, because the tests compare indices. The usual version DSP48A1V203 shares its
// first 8 characters, DSP48A1V, with entries 1 and 2, and the first of them has to win; ZX-AMP-100
// at index 0 is there for the second device of twoWorkersKeepTheirOwnLinks.
const QStringList catalogue{QStringLiteral("ZX-AMP-100"), QStringLiteral("DSP48A1V203-B"),
                            QStringLiteral("DSP48A1V2")};

DspProtocolConfig deviceWith(unsigned char tag)
{
    DspProtocolConfig config;
    config.startTag = tag;
    return config;
}

// A device that takes the host and then never reads: once its connection is full, writes wait.
class StuckDevice
{
public:
    // The socket is bound and listening when the constructor returns, so a host can connect at
    // once; accepting happens on a thread of its own.
    explicit StuckDevice(const QString &dir)
        : path(dir + QStringLiteral("/0483_5750_0200_stuck.sock"))
    {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        // The copy stops one byte short of the array, and the address was zeroed before, so the
        // path stays zero-terminated: with a 108-byte sun_path at most 107 bytes are copied.
        std::memcpy(address.sun_path, native.constData(), size_t(qMin(native.size(), int(sizeof address.sun_path) - 1)));
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0)
            qFatal("cannot listen on %s", native.constData());
        // accept() blocks until a host connects, and that host is the same test thread that
        // constructs this object, so waiting here directly would hang.
        acceptor = std::thread([this] {
            peer = ::accept(listener, nullptr, nullptr);
            // The one byte a host gets from this device, the same greeting RawHost::open waits for
            // in the firmware tests. MSG_NOSIGNAL turns a host that has already left into an error
            // return instead of a SIGPIPE that ends the test program.
            if (peer >= 0)
                ::send(peer, "K", 1, MSG_NOSIGNAL);
        });
    }
    // Shutting the listener down first wakes an accept() that is still waiting because no host
    // ever came; otherwise the join would not return.
    ~StuckDevice()
    {
        ::shutdown(listener, SHUT_RDWR);
        // The thread writes peer, so it must have ended before peer is read here.
        acceptor.join();
        if (peer >= 0)
            ::close(peer);
        ::close(listener);
        // Closing a bound Unix socket leaves its entry in the file system, which would stay in the
        // device directory for the tests that follow.
        QFile::remove(path);
    }

    const QString path;

private:
    int listener = -1;
    int peer = -1;
    std::thread acceptor;
};

} // namespace

// Needed to carry the configuration through QTest columns, which hold their values as QVariant.
// The macro specialises a Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(DspProtocolConfig)

class DataCommunicationTest : public QObject
{
    Q_OBJECT
private:
    // Holds the sockets of the simulated devices for the whole run. Tests reuse the label "dsp" in
    // it, one device after the other.
    QTemporaryDir deviceDir;

    // One identification as the main window runs it: open, set the link active, start the worker,
    // wait for its first verdict, stop it and close the device.
    void identify(const DspProtocolConfig &config, const QStringList &models, int timeoutMs, Outcome *out,
                  int hubTag = -1)
    {
        // A hubTag of -1 gives the worker the device's own tag; a different value sets up a host
        // and a device that do not speak the same tag.
        const unsigned char tag = uchar(hubTag < 0 ? config.startTag : hubTag);
        // Detection's next tag is another one: the worker goes by its own.
        p_Frame_Start_Tag = tag == frameStartTagList.first() ? frameStartTagList.last() : frameStartTagList.first();
        VirtualDsp device(deviceDir.path(), QStringLiteral("dsp"));
        // The test keeps its own reference to the handler, so that the received commands can be
        // read after the exchange.
        auto handler = std::make_shared<DspProtocolHandler>(config);
        device.setHandler(handler);
        QVERIFY(device.plug());
        // The path, the open device and the active flag are static state of HID_UsbTool, so one
        // device at a time can be served through it; the path has to be set before openDevice().
        HID_UsbTool::currentDevicePath = device.path();
        QVERIFY(HID_UsbTool::openDevice());
        HID_UsbTool::linkActive = true;

        DataCommunication worker(tag);
        SignalRelay relay(&worker);
        QSignalSpy identified(&relay, &SignalRelay::identified);
        QSignalSpy closed(&relay, &SignalRelay::closed);
        QSignalSpy outcome(&relay, &SignalRelay::outcome);
        QElapsedTimer clock;
        clock.start();
        // This queues the requests before the thread runs: one frame for tag 7C, two for tag FF,
        // as twoWorkersKeepTheirOwnLinks checks.
        worker.startIdentify(models);
        worker.start();
        // The return value is left out on purpose: a timeout shows as empty spies and becomes
        // Result::Nothing below.
        outcome.wait(timeoutMs);
        // Taken before the worker is stopped, so that the time for stopping does not count towards
        // the limits in lostDevice.
        out->elapsedMs = clock.elapsed();

        worker.stopWorker();
        // The thread must have ended before the device is closed under it and before the worker is
        // destroyed, since destroying a running QThread aborts the program.
        QVERIFY(worker.wait(10000));
        HID_UsbTool::closeDevice();

        // If both signals came, Identified wins; the closed arguments are still collected, so a
        // test can see the second one.
        out->result = !identified.isEmpty() ? Result::Identified : !closed.isEmpty() ? Result::Closed : Result::Nothing;
        for (const QList<QVariant> &arguments : qAsConst(closed))
            out->closedArguments << arguments.at(0).toBool();
        // DeviceSysData is static and filled by the worker, so it is read here, after the thread
        // has ended.
        out->version = DeviceSysData::firmwareVersion();
        out->modelIndex = DeviceSysData::modelIndex();
        out->matched = DeviceSysData::modelMatched();
        out->commands = handler->receivedCommands();
        out->snBlock = DeviceSysData::snBlock();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(deviceDir.isValid());
        // Set before the first test opens a device. encodeName gives the bytes the file system
        // uses for the path.
        qputenv("ZORIX_VIRTUAL_HID_DIR", QFile::encodeName(deviceDir.path()));
    }

    // Runs before every data row. Without it, a version or model index left by the previous row
    // could make a failed identification look like a good one.
    void init() { DeviceSysData::clear(); }

    // identify(), twoWorkersKeepTheirOwnLinks and nextFrameStartTag all change this global tag.
    void cleanup() { p_Frame_Start_Tag = frameStartTagList.first(); }

    void identifies_data()
    {
        QTest::addColumn<DspProtocolConfig>("config");
        QTest::addColumn<QList<int>>("commands");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("serial");

        // 0x04 asks for the version and 0x12 for the serial block.
        const QList<int> versionOnly{0x04};
        const QList<int> withSerial{0x04, 0x12};
        QTest::newRow("tag 7C asks the version only") << deviceWith(0x7C) << versionOnly << "DSP48A1V203" << "";
        QTest::newRow("tag FF also reads the serial block")
            << deviceWith(0xFF) << withSerial << "DSP48A1V203" << "ZX2410A00017";

        DspProtocolConfig noisy = deviceWith(0xFF);
        // A frame starts with three tag bytes and 0xEE. The noise holds FF FF EE and FF 00 EE, so
        // a receiver that accepts two tag bytes, or counts them without a reset, would start at
        // the wrong place.
        noisy.noise = QByteArray::fromHex("00FFFFEE13FF00EEFFFF01");  // tag bytes, but no start
        QTest::newRow("noise before the answers") << noisy << withSerial << "DSP48A1V203" << "ZX2410A00017";
        DspProtocolConfig split = deviceWith(0xFF);
        split.splitAnswers = true;
        QTest::newRow("answers split over two reports") << split << withSerial << "DSP48A1V203" << "ZX2410A00017";
        DspProtocolConfig retry = deviceWith(0xFF);
        retry.retryFirst = true;
        QTest::newRow("'R' before each answer") << retry << withSerial << "DSP48A1V203" << "ZX2410A00017";

        DspProtocolConfig longVersion = deviceWith(0x7C);
        longVersion.version = "DSP48A1V2XY";  // 11 bytes, no zero byte before the other fields
        QTest::newRow("11-byte version without zero byte") << longVersion << versionOnly << "DSP48A1V2XY" << "";
    }
    void identifies()
    {
        QFETCH(DspProtocolConfig, config);
        QFETCH(QList<int>, commands);
        QFETCH(QString, version);
        QFETCH(QString, serial);

        Outcome outcome;
        identify(config, catalogue, 5000, &outcome);
        // A failing QVERIFY inside identify() returns from that function alone, so the caller has
        // to look for the failure itself.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(int(outcome.result), int(Result::Identified));
        QCOMPARE(outcome.commands, commands);  // each request acknowledged once, nothing more asked
        QCOMPARE(outcome.version, version);
        QVERIFY(outcome.matched);
        // Holds for the 11-byte version as well: DSP48A1V2XY has the same first 8 characters, and
        // they are found in entry 1 before entry 2.
        QCOMPARE(outcome.modelIndex, 1);
        QCOMPARE(serialNumber(), serial);
        // Without a serial request nothing writes the block, so it keeps the 64 zero bytes that
        // init() left.
        if (serial.isEmpty())
            QCOMPARE(outcome.snBlock, QByteArray(64, '\0'));
        else
            QCOMPARE(outcome.snBlock, DspProtocolConfig::defaultSnBlock());
    }

    void serialBlockSize_data()
    {
        QTest::addColumn<int>("answerMode");
        QTest::addColumn<int>("changed");
        QTest::newRow("mode 1 writes 48 bytes") << 1 << 48;
        QTest::newRow("mode 2 writes 64 bytes") << 2 << 64;
    }
    void serialBlockSize()
    {
        QFETCH(int, answerMode);
        QFETCH(int, changed);
        // Filled in before the exchange, so that bytes the answer does not write show as 0x5A
        // afterwards.
        const QByteArray earlier(64, '\x5A');
        DeviceSysData::storeSnBytes(earlier);
        DspProtocolConfig config = deviceWith(0xFF);
        config.answerMode = answerMode;
        // The filler runs from 0x80 to 0xBF: it differs at each position and does not contain
        // 0x5A, so a shifted or shortened copy cannot pass.
        for (int i = 0; i < 64; ++i)
            config.snBlock[i] = char(0x80 + i);
        config.snBlock.replace(8, 6, QByteArray("SN-001\0", 7));

        Outcome outcome;
        identify(config, catalogue, 5000, &outcome);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(int(outcome.result), int(Result::Identified));
        // In mode 1 this is 48 bytes from the device followed by 16 old ones; in mode 2 it is 64
        // from the device, and mid(64) adds nothing.
        QCOMPARE(outcome.snBlock, config.snBlock.left(changed) + earlier.mid(changed));
        QCOMPARE(serialNumber(), QStringLiteral("SN-001"));
    }

    void modelMatching_data()
    {
        QTest::addColumn<QString>("deviceVersion");
        QTest::addColumn<QStringList>("models");
        // An expected index of 0 or more also means that readSysDataOver has to come; -1 stands
        // for USB_Closed.
        QTest::addColumn<int>("expectedIndex");  // -1: not recognised

        QTest::newRow("first 8 characters inside a model")
            << "DSP48A1V203" << QStringList{"AMP-2", "x-DSP48A1V-y"} << 1;
        // The searched text is DSP48A1V, and in this model a dash stands where the V should be.
        QTest::newRow("only 7 of them") << "DSP48A1V203" << QStringList{"x-DSP48A1-V"} << -1;
        QTest::newRow("case-sensitive") << "DSP48A1V203" << QStringList{"dsp48a1v203"} << -1;
        // Entry 2 equals the version completely, yet entry 1 already contains its first 8
        // characters and is taken.
        QTest::newRow("first model in catalogue order wins")
            << "DSP48A1V203" << QStringList{"AMP-2", "DSP48A1V-A", "DSP48A1V203"} << 1;
        // With fewer than 8 characters the whole text is searched for, here V12 inside DSP-V12.
        QTest::newRow("short version text") << "V12" << QStringList{"AMP-2", "DSP-V12"} << 1;
        // QString::contains finds an empty text in any string, so an empty version needs a rule of
        // its own to stay unrecognised.
        QTest::newRow("empty version text") << "" << QStringList{"AMP-2"} << -1;
        QTest::newRow("empty catalogue") << "DSP48A1V203" << QStringList{} << -1;
    }
    void modelMatching()
    {
        QFETCH(QString, deviceVersion);
        QFETCH(QStringList, models);
        QFETCH(int, expectedIndex);
        // Tag 7C keeps the exchange to the version request, the part that decides the model.
        DspProtocolConfig config = deviceWith(0x7C);
        config.version = deviceVersion.toLatin1();

        Outcome outcome;
        identify(config, models, 5000, &outcome);
        if (QTest::currentTestFailed())
            return;
        if (expectedIndex < 0) {
            QCOMPARE(int(outcome.result), int(Result::Closed));
            QCOMPARE(outcome.closedArguments, QList<bool>{false});
            // The device did send a version here, but it must not stay visible for a model that
            // was not recognised.
            QCOMPARE(outcome.version, QString());
            QVERIFY(!outcome.matched);
        } else {
            QCOMPARE(int(outcome.result), int(Result::Identified));
            QCOMPARE(outcome.modelIndex, expectedIndex);
            QCOMPARE(outcome.version, deviceVersion);
        }
    }

    void unrecognisedSerialDevice()
    {
        // With tag FF the serial answer still comes; the device stays unrecognised.
        Outcome outcome;
        identify(deviceWith(0xFF), {QStringLiteral("AMP-2")}, 5000, &outcome);
        // An identify() that broke off leaves Result::Nothing, which fails here too, so no
        // separate check is needed.
        QCOMPARE(int(outcome.result), int(Result::Closed));
        QCOMPARE(outcome.version, QString());
    }

    void lostDevice_data()
    {
        QTest::addColumn<DspProtocolConfig>("config");
        QTest::addColumn<int>("hubTag");
        QTest::addColumn<int>("timeoutMs");
        // Lower bound for the verdict. 4900 leaves 100 ms of tolerance below the 5 s limit for
        // silence; 0 allows a loss to be noticed at once.
        QTest::addColumn<int>("atLeastMs");

        DspProtocolConfig silent = deviceWith(0x7C);
        silent.silent = true;
        QTest::newRow("silent device, after 5 s") << silent << 0x7C << 8000 << 4900;
        // The device listens for FF while the worker sends 7C, so for the worker this must look
        // the same as silence.
        QTest::newRow("device of the other tag") << deviceWith(0xFF) << 0x7C << 8000 << 4900;
        DspProtocolConfig unplugged = deviceWith(0x7C);
        unplugged.unplugAtRequest = 1;
        // The waiting time of 3 s is shorter than the 5 s limit for silence, so this row passes
        // only if the lost connection itself is noticed.
        QTest::newRow("unplugged during the exchange") << unplugged << 0x7C << 3000 << 0;
        DspProtocolConfig serialLost = deviceWith(0xFF);
        // Request 1, the version, is still answered; the device goes at request 2, the serial
        // block.
        serialLost.unplugAtRequest = 2;
        QTest::newRow("tag FF, unplugged before the serial answer") << serialLost << 0xFF << 3000 << 0;
    }
    void lostDevice()
    {
        QFETCH(DspProtocolConfig, config);
        QFETCH(int, hubTag);
        QFETCH(int, timeoutMs);
        QFETCH(int, atLeastMs);

        Outcome outcome;
        identify(config, catalogue, timeoutMs, &outcome, hubTag);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(int(outcome.result), int(Result::Closed));
        // The comparison above guarantees at least one entry, so first() is valid. Further
        // USB_Closed signals are not ruled out here.
        QCOMPARE(outcome.closedArguments.first(), false);
        QVERIFY2(outcome.elapsedMs >= atLeastMs, qPrintable(QString::number(outcome.elapsedMs)));
        QVERIFY(!outcome.matched); // a version answer alone does not identify a device that went
    }

    void unexpectedAnswerEndsTheIdentification_data()
    {
        using Answer = DspProtocolConfig::Answer;
        QTest::addColumn<DspProtocolConfig>("config");
        const QList<QPair<const char *, Answer>> rows{{"status 'A'", Answer::OtherStatus},
                                                      {"type 8", Answer::OtherType},
                                                      {"command 0x30", Answer::OtherCommand}};
        for (const auto &row : rows) {
            DspProtocolConfig config = deviceWith(0x7C);
            config.answer = row.second;
            QTest::newRow(row.first) << config;
        }
    }
    void unexpectedAnswerEndsTheIdentification()
    {
        QFETCH(DspProtocolConfig, config);
        Outcome outcome;
        // Again shorter than the 5 s limit for silence: the unexpected answer has to end the
        // identification, not the missing one.
        identify(config, catalogue, 3000, &outcome);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(int(outcome.result), int(Result::Closed));
        QCOMPARE(outcome.closedArguments.size(), 1);
        QCOMPARE(outcome.commands, QList<int>{0x04}); // asked once, not again and again
    }

    void writeIsBoundedAndStoppable()
    {
        StuckDevice stuck(deviceDir.path());
        HID_UsbTool::currentDevicePath = stuck.path;
        QVERIFY(HID_UsbTool::openDevice());
        // Fill the connection until the device takes no more.
        int written = 0;
        // Reports are written until one is not accepted. The counter ends the test if the
        // connection takes them without limit.
        while (HID_UsbTool::writeReport(0) == HID_UsbTool::ReportResult::Ok)
            QVERIFY(++written < 100000);
        HID_UsbTool::linkActive = true;
        // The limit is static and shared with other tests, so the old value is kept and put back
        // at the end.
        const int writeLimit = LinkTimings::writeLimitMs;
        QElapsedTimer clock;

        // A write that never completes ends in a loss after the write limit.
        LinkTimings::writeLimitMs = 300;
        {
            DataCommunication worker(0x7C);
            SignalRelay relay(&worker);
            QSignalSpy closed(&relay, &SignalRelay::closed);
            clock.start();
            worker.startIdentify(catalogue);
            worker.start();
            QVERIFY(closed.wait(5000));
            // 3 s lies well above the write limit of 300 ms and below the 5 s limit for silence,
            // so the loss can be put down to the write limit.
            QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
            worker.stopWorker();
            QVERIFY(worker.wait(2000));
        }

        // A stop ends a long write wait at once.
        LinkTimings::writeLimitMs = 60000;
        {
            // No relay this time: what counts is how fast the thread ends, not what it reports.
            DataCommunication worker(0x7C);
            worker.startIdentify(catalogue);
            worker.start();
            QTest::qWait(300); // the worker is waiting to write by now
            clock.start();
            worker.stopWorker();
            QVERIFY(worker.wait(5000));
            // With a write limit of 60 s, an end within 1 s can come only from the stop.
            QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        }
        LinkTimings::writeLimitMs = writeLimit;
        HID_UsbTool::closeDevice();
    }

    void stopWorkerEmptiesQueues()
    {
        HID_UsbTool::linkActive = false;
        DataCommunication worker(0x7C);
        DataCommunication other(0xFF);
        for (DataCommunication *each : {&worker, &other}) {
            // The first frame is queued without a kind, the other two with one.
            each->queueFrame(QByteArray(24, '\x01'));
            each->queueFrame(QByteArray(64, '\x02'), 0x36);
            each->queueFrame(QByteArray(64, '\x03'), 0xFF);
        }
        worker.start();
        QVERIFY(worker.isRunning());
        worker.stopWorker();
        // Checked before the wait: stopWorker() itself has to empty the queues, not the thread on
        // its way out.
        QCOMPARE(worker.queuedFrames(), 0);
        QCOMPARE(worker.queuedKinds(), 0);
        QVERIFY(worker.wait(5000));
        // Another worker's queue is its own.
        QCOMPARE(other.queuedFrames(), 3);
        // 0x36 belongs to the second frame, since the first one brought no kind.
        QCOMPARE(other.headKind(), 0x36);
    }

    // Two devices, two links prepared side by side with different start tags: each link sends its
    // own frames and takes its own device's answers, whichever was prepared last.
    void twoWorkersKeepTheirOwnLinks()
    {
        DspProtocolConfig plainConfig = deviceWith(0x7C);
        DspProtocolConfig serialConfig = deviceWith(0xFF);
        // A different version makes the two results distinguishable: ZX-AMP-1 is found in
        // catalogue entry 0, the other device's DSP48A1V in entry 1.
        serialConfig.version = "ZX-AMP-100";
        VirtualDsp plainDevice(deviceDir.path(), QStringLiteral("plain"));
        VirtualDsp serialDevice(deviceDir.path(), QStringLiteral("serial"));
        auto plainHandler = std::make_shared<DspProtocolHandler>(plainConfig);
        auto serialHandler = std::make_shared<DspProtocolHandler>(serialConfig);
        plainDevice.setHandler(plainHandler);
        serialDevice.setHandler(serialHandler);
        QVERIFY(plainDevice.plug());
        QVERIFY(serialDevice.plug());

        DataCommunication plain(0x7C);
        DataCommunication serial(0xFF);
        plain.startIdentify(catalogue);
        serial.startIdentify(catalogue);
        QCOMPARE(plain.queuedFrames(), 1);
        QCOMPARE(serial.queuedFrames(), 2);
        p_Frame_Start_Tag = 0x00; // neither worker looks at detection's tag

        // Serves one prepared worker from opening to closing. Failures come back as a Result,
        // because QVERIFY contains a plain return and cannot stand in a lambda with a return
        // value. A timeout counts as Closed here.
        const auto run = [](DataCommunication &worker, const QString &path) {
            HID_UsbTool::currentDevicePath = path;
            if (!HID_UsbTool::openDevice())
                return Result::Nothing;
            HID_UsbTool::linkActive = true;
            SignalRelay relay(&worker);
            QSignalSpy identified(&relay, &SignalRelay::identified);
            QSignalSpy outcome(&relay, &SignalRelay::outcome);
            worker.start();
            outcome.wait(5000);
            worker.stopWorker();
            worker.wait(10000);
            HID_UsbTool::closeDevice();
            return identified.isEmpty() ? Result::Closed : Result::Identified;
        };

        QCOMPARE(int(run(plain, plainDevice.path())), int(Result::Identified));
        QCOMPARE(plainHandler->receivedCommands(), QList<int>{0x04});
        QCOMPARE(DeviceSysData::firmwareVersion(), QStringLiteral("DSP48A1V203"));
        QCOMPARE(DeviceSysData::modelIndex(), 1);
        QCOMPARE(serial.queuedFrames(), 2); // the first link's end left the second one's queue alone

        // Otherwise the second link could pass with the data of the first.
        DeviceSysData::clear();
        QCOMPARE(int(run(serial, serialDevice.path())), int(Result::Identified));
        // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
        QCOMPARE(serialHandler->receivedCommands(), (QList<int>{0x04, 0x12}));
        QCOMPARE(DeviceSysData::firmwareVersion(), QStringLiteral("ZX-AMP-100"));
        QCOMPARE(DeviceSysData::modelIndex(), 0);
        QCOMPARE(serialNumber(), QStringLiteral("ZX2410A00017"));
        // The second run sent nothing to the first device.
        QCOMPARE(plainHandler->receivedCommands(), QList<int>{0x04});
    }

    void nextFrameStartTag_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<int>("next");
        QTest::newRow("7C steps to FF") << 0x7C << true << 0xFF;
        // At the end of the list the function returns false and leaves the tag as it is, instead
        // of wrapping round.
        QTest::newRow("FF is the last") << 0xFF << false << 0xFF;
        QTest::newRow("unknown starts over") << 0x00 << true << 0x7C;
    }
    void nextFrameStartTag()
    {
        QFETCH(int, current);
        QFETCH(bool, moved);
        QFETCH(int, next);
        p_Frame_Start_Tag = uchar(current);
        // A static function: it works on the global tag without a worker.
        QCOMPARE(DataCommunication::nextFrameStartTag(), moved);
        QCOMPARE(int(p_Frame_Start_Tag.load()), next);
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT classes are defined in this source file.
QTEST_GUILESS_MAIN(DataCommunicationTest)
#include "tst_datacommunication.moc"
