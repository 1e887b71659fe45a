// The virtual DSP's update mode on its own, driven over its socket by frames built here: the rules
// it holds a host to, the exact image check against the file, and its answer behaviours.

#include "DspFirmwareUpdateHandler.h"
#include "VirtualDsp.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Data bytes of one report. On the socket a report has one more byte in front, 65 in all.
constexpr int DataBytes = 64;

// A host speaking raw reports to one virtual device.
class RawHost
{
public:
    // Stores the path only. The connection is made by open(), which has to succeed before send(),
    // next() or waitGone() is called.
    explicit RawHost(const QString &path) : m_path(path) {}

    // Tries again until the time is up, because during a restart the device's socket is missing or
    // refuses the connection. It returns true only after the greeting byte has been read, so
    // next() begins at a report boundary.
    bool open(int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            // Each attempt starts with a new socket and an empty buffer, so that bytes of the
            // connection before the restart cannot mix with the new one.
            m_socket = std::make_unique<QLocalSocket>();
            m_buffer.clear();
            m_socket->connectToServer(m_path);
            // The greeting may have arrived together with the connection. waitForReadyRead waits
            // for new data, so bytesAvailable is asked first.
            if (m_socket->waitForConnected(500) && (m_socket->bytesAvailable() > 0 || m_socket->waitForReadyRead(1000))
                && m_socket->read(1) == "K")
                return true;
            QThread::msleep(20);
        }
        return false;
    }
    void send(const QByteArray &data)
    {
        // A zero byte in front, then the data filled with zeros or cut to 64 bytes. The longest
        // frame built here fits exactly: 14 bytes up to the payload, 48 of payload, checksum and
        // end byte.
        m_socket->write(QByteArray(1, '\0') + data.leftJustified(DataBytes, '\0').left(DataBytes));
        // Pushes the bytes out without an event loop, which does not run while the test goes
        // through its frames.
        m_socket->waitForBytesWritten(1000);
    }
    // Data bytes of the next input report, empty when none comes in time.
    QByteArray next(int timeoutMs = 3000)
    {
        QElapsedTimer clock;
        clock.start();
        // The socket is a stream, so a read may bring part of a report or several at once. Reading
        // goes on until 65 bytes are there, and what is left over stays in m_buffer for the next
        // call.
        while (m_buffer.size() < DataBytes + 1) {
            // A dropped connection with nothing left to read ends the wait at once instead of
            // using up the whole time.
            if (m_socket->state() != QLocalSocket::ConnectedState && m_socket->bytesAvailable() == 0)
                return {};
            // The time limit covers the whole report, so each further wait gets only what remains
            // of it.
            const int left = int(timeoutMs - clock.elapsed());
            if (left <= 0 || (!m_socket->waitForReadyRead(left) && m_socket->bytesAvailable() == 0))
                return {};
            m_buffer += m_socket->readAll();
        }
        // Drops the leading byte, so offsets in the returned report are the same as in the frames
        // built by request().
        const QByteArray report = m_buffer.mid(1, DataBytes);
        m_buffer.remove(0, DataBytes + 1);
        return report;
    }
    // Waits until the device has dropped the connection (a restart or an unplug).
    bool waitGone(int timeoutMs = 3000)
    {
        // waitForDisconnected returns false for a socket that is already unconnected, so this case
        // is answered beforehand.
        if (m_socket->state() == QLocalSocket::UnconnectedState)
            return true;
        return m_socket->waitForDisconnected(timeoutMs);
    }
    // Destroys the socket and thereby hangs up; open() is needed before the next use.
    void close() { m_socket.reset(); }

private:
    QString m_path;
    std::unique_ptr<QLocalSocket> m_socket;
    // Bytes received but not yet returned by next().
    QByteArray m_buffer;
};

QByteArray burstReport()
{
    // 0x43 at the even offsets and 0x11 at the odd ones, since i counts from 1.
    QByteArray report;
    for (int i = 1; i <= DataBytes; ++i)
        report += char((i % 2) ? 0x43 : 0x11);
    return report;
}

// A write request as the rules ask for it; bytes may be overwritten before the checksum.
QByteArray request(unsigned char tag, unsigned char command, unsigned char sub, const QByteArray &payload,
                   const QMap<int, int> &overrides = {}, unsigned char direction = 0xA1, unsigned char mode = 1)
{
    // Offsets 0 to 3 are the start: the tag three times, then 0xEE. The tests reach the later
    // fields by offset: 5 mode, 7 type, 8 command, 9 sub-command, 12 and 13 payload length, 14
    // onwards payload.
    QByteArray frame(3, char(tag));
    frame += char(0xEE);
    frame += char(direction);
    frame += char(mode);
    frame += char(0);
    frame += char(9);
    frame += char(command);
    frame += char(sub);
    frame += QByteArray(2, '\0');
    // Low byte first: a payload of 48 bytes gives 0x30 0x00.
    frame += char(payload.size() & 0xFF);
    frame += char(payload.size() >> 8);
    frame += payload;
    // Keys are offsets in the frame, so {14 + 5, 1} sets payload byte 5. Because this comes before
    // the checksum, the frame stays valid as a frame and the device has to object to the changed
    // field itself.
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        frame[it.key()] = char(it.value());
    unsigned char sum = 0;
    // XOR from offset 4 to the end of the payload; the four start bytes are not included.
    for (int i = 4; i < frame.size(); ++i)
        sum ^= static_cast<unsigned char>(frame.at(i));
    frame += char(sum);
    frame += char(0xAA);
    return frame;
}

// Checksum of an image, starting from 0x12. Callers pass the section without its 4-letter tag, and
// the loop skips the 4 header bytes that follow, so just the image data counts. Padding is not
// part of it.
unsigned char checksumOf(const QByteArray &section)
{
    unsigned char sum = 0x12;
    for (int i = 4; i < section.size(); ++i)
        sum ^= static_cast<unsigned char>(section.at(i));
    return sum;
}

// Builds a file section: 4 letters of tag, 4 header bytes, then dataBytes of data. With 100 data
// bytes it is 108 long. Values stay within 0x00 to 0x3F, so they cannot be confused with the 0xFF
// padding; the seed makes the sections differ, 7 giving 1, 8, 15 and so on.
QByteArray section(const char *tag, int dataBytes, int seed)
{
    QByteArray bytes(tag);
    for (int i = 0; i < 4 + dataBytes; ++i)
        bytes += char((i * seed + 1) & 0x3F);
    return bytes;
}

// The first byte is a mask of the targets of the update: 0x01 the MCU, 0x04 the panel, 0x10 the
// A2B image. Thus 0x14 names A2B and panel, 0x05 panel and MCU. The other 15 bytes must be zero.
QByteArray enterPayload(int mask)
{
    QByteArray payload(16, '\0');
    payload[0] = char(mask);
    return payload;
}

// The frames of an A2B or panel image (sub 0x10 / 0x04) from its header to its checksum.
QByteArrayList imageFrames(unsigned char tag, unsigned char sub, const QByteArray &image, unsigned char header,
                           unsigned char block, unsigned char checksum)
{
    // The header frame carries bytes 4 to 7 of the section; the data starts at byte 8.
    QByteArrayList frames{request(tag, header, sub, image.mid(4, 4))};
    QByteArray data = image.mid(8);
    // The comparison is "greater than", so a last full block of 48 leaves the loop and is sent
    // below without padding. With ">=" an image of 96 bytes would get a third block of nothing but
    // padding.
    while (data.size() > 48) {
        frames << request(tag, block, sub, data.left(48));
        data.remove(0, 48);
    }
    // 100 data bytes end in a block of 4 data bytes and 44 times 0xFF, 53 in one of 5 and 43.
    frames << request(tag, block, sub, data + QByteArray(48 - data.size(), char(0xFF)));
    // 0 means that this image has no checksum frame of its own; the MCU sends its checksum in the
    // final 0x39.
    if (checksum)
        frames << request(tag, checksum, sub, QByteArray(1, char(checksumOf(image.mid(4)))));
    return frames;
}

// An MCU-only update of the given section, as the rules ask for it.
QByteArrayList mcuUpdate(unsigned char tag, const QByteArray &mcu)
{
    // With the 100-byte section used in most tests this gives six frames: 0x36 at index 0, 0x37 at
    // 1, 0x38 at 2 to 4 and 0x39 at 5. Tests that change a frame by its index rely on this order.
    QByteArrayList frames{request(tag, 0x36, 0, enterPayload(0x01))};
    frames += imageFrames(tag, 0, mcu, 0x37, 0x38, 0);
    frames << request(tag, 0x39, 0, QByteArray(1, char(checksumOf(mcu.mid(4)))));
    return frames;
}

} // namespace

// Most tests build a list of frames, hand it to run() and judge the returned Exchange. The last
// two drive RawHost directly, because they look at the device between or after the restarts.
class DspFirmwareSimTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir deviceDir;

    struct Exchange
    {
        // One list per frame sent. An empty list means that the device dropped the connection or
        // stayed silent until next() gave up.
        QList<QByteArrayList> answers; // the reports answering each frame
        DspFirmwareRecord record;
        // Shows whether the device took over the new version: config.newVersion after a completed
        // update, the normal version otherwise.
        QByteArray versionAfter;
    };

    // Quick timing rules, so that frames can follow each other at once.
    static DspFirmwareUpdateConfig quickConfig()
    {
        DspFirmwareUpdateConfig config;
        config.restartOffMs = 50;
        config.restartDelayMs = 10;
        // Zero for both required times, so that the short burst and the missing pause in run()
        // break no rule. timing() sets real values.
        config.requiredBurstMs = 0;
        config.requiredRestartPauseMs = 0;
        return config;
    }

    // Sends a burst of burstMs, then the frames; reads every answer, and follows each restart.
    // hangUpAtFrame: the host leaves after the first answer to that frame (1 = first).
    void run(const DspFirmwareUpdateConfig &config, const QByteArrayList &frames, Exchange *out, int burstMs = 20,
             int pauseMs = 0, int hangUpAtFrame = 0)
    {
        VirtualDsp device(deviceDir.path(), QStringLiteral("dsp"));
        auto handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device.setHandler(handler);
        QVERIFY(device.plug());
        RawHost host(device.path());
        QVERIFY(host.open());
        QElapsedTimer burst;
        burst.start();
        // At least one burst report goes out even for a burst time of 0.
        do {
            host.send(burstReport());
            QThread::msleep(5);
        } while (burst.elapsed() < burstMs);
        for (int i = 0; i < frames.size(); ++i) {
            host.send(frames.at(i));
            QByteArrayList answers;
            // Every report up to the 'S' answer of this frame.
            for (QByteArray report = host.next(); !report.isEmpty(); report = host.next()) {
                answers << report;
                // An 'R' at offset 4 or another type at offset 7 is recorded but does not finish
                // the frame; the 'S' must come in a report of type 9.
                if (i + 1 == hangUpAtFrame || (report.at(4) == 'S' && report.at(7) == 9))
                    break;
            }
            out->answers << answers;
            if (i + 1 == hangUpAtFrame) {
                host.close();
                break;
            }
            // 0x36 and an unanswered frame restart the device, so does the 0x39 that ends the update.
            const unsigned char command = static_cast<unsigned char>(frames.at(i).at(8));
            // 0x39 is on the list although it does not have to end the update, for example when
            // more frames follow it in a broken sequence.
            const bool mayRestart = command == 0x36 || command == 0x39 || answers.isEmpty();
            // Nothing is reopened after the last frame. A 0x39 without a restart costs 500 ms here
            // and the old connection is used further; for the others the restart is expected, so
            // the wait may last longer.
            if (mayRestart && i + 1 < frames.size() && host.waitGone(command == 0x39 ? 500 : 3000)) {
                QVERIFY(host.open());
                // The pause lies between the new connection and the next frame, which is what the
                // device measures as its restart pause.
                QThread::msleep(static_cast<unsigned long>(pauseMs));
            }
        }
        host.close();
        QTest::qWait(200); // answers still on their way, the last restart
        // Read after the wait, so that the final restart is already included.
        out->record = handler->record();
        out->versionAfter = handler->currentVersion();
    }

private slots:
    void initTestCase() { QVERIFY(deviceDir.isValid()); }

    // Updates that keep every rule are complete and match their file byte for byte.
    void properUpdates_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArrayList>("frames");
        // The three lengths cover different endings: 100 bytes need 44 of padding, 53 need 43 and
        // 96 none. With 43, an odd count, a checksum that wrongly included the padding would come
        // out inverted.
        const QByteArray mcu = section("WMCU", 100, 7);
        const QByteArray a2b = section("WA2B", 53, 9);
        const QByteArray panel = section("WPAN", 96, 3);
        for (int tag : {0x7C, 0xFF}) {
            const QByteArray name = QByteArray::number(tag, 16) + ": ";
            // The loop value is an int for the test column; the frames need it as a byte.
            const unsigned char t = static_cast<unsigned char>(tag);
            QTest::newRow(name + "MCU") << tag << mcu << mcuUpdate(t, mcu);
            // A2B without its own 0x39 while the panel still holds data; the panel ends the update.
            QByteArrayList frames{request(t, 0x36, 0x10, enterPayload(0x14)), request(t, 0x36, 0x10, enterPayload(0x14))};
            frames += imageFrames(t, 0x10, a2b, 0x31, 0x32, 0x33);
            // Each further target gets its own sub-command, while the mask stays the same through
            // the whole update.
            frames << request(t, 0x36, 0x04, enterPayload(0x14));
            frames += imageFrames(t, 0x04, panel, 0x31, 0x32, 0x33);
            // The panel's checksum already went out in its 0x33 frame, so the payload here is
            // zero.
            frames << request(t, 0x39, 0x04, QByteArray(1, '\0'));
            // In the file the panel comes first, although A2B is written first: the comparison
            // must not depend on the order of the sections.
            QTest::newRow(name + "A2B + panel") << tag << panel + a2b << frames;
            // Panel, then the MCU without a 0x36 of its own.
            frames = QByteArrayList{request(t, 0x36, 0x04, enterPayload(0x05)), request(t, 0x36, 0x04, enterPayload(0x05))};
            frames += imageFrames(t, 0x04, panel, 0x31, 0x32, 0x33);
            frames += imageFrames(t, 0, mcu, 0x37, 0x38, 0);
            // The MCU comes last here, so its checksum travels in the 0x39 that ends the whole
            // update.
            frames << request(t, 0x39, 0, QByteArray(1, char(checksumOf(mcu.mid(4)))));
            QTest::newRow(name + "panel + MCU") << tag << panel + mcu << frames;
        }
    }
    void properUpdates()
    {
        QFETCH(int, tag);
        QFETCH(QByteArray, file);
        QFETCH(QByteArrayList, frames);
        DspFirmwareUpdateConfig config = quickConfig();
        // The device has to listen for the tag used in the frames.
        config.normal.startTag = static_cast<unsigned char>(tag);
        Exchange out;
        run(config, frames, &out);
        QCOMPARE(out.record.verifyAgainst(file), QStringList());
        // verifyAgainst() compares with the file; verify() judges the same record without one.
        QCOMPARE(out.record.verify(), QStringList());
        QVERIFY(out.record.completed);
        QCOMPARE(out.versionAfter, config.newVersion);
        QCOMPARE(out.answers.size(), frames.size());
        for (const QByteArrayList &answers : out.answers) {
            // The frames follow the rules and no special behaviour is configured, so one answer
            // per frame is expected.
            QCOMPARE(answers.size(), 1);
            QVERIFY(answers.first().startsWith(QByteArray(3, char(tag)) + char(0xEE)));
        }
    }

    // Each broken rule is noticed, with a text that names it; the update itself goes on.
    void brokenRules_data()
    {
        // The error needs to be just a part of the message, see the check in brokenRules().
        QTest::addColumn<QByteArrayList>("frames");
        QTest::addColumn<QString>("error");
        const QByteArray mcu = section("WMCU", 100, 7);
        const QByteArrayList good = mcuUpdate(0x7C, mcu);
        // Returns the good update with one byte of one frame replaced. The frame is taken apart
        // and built again by request(), which computes a matching checksum. The low length byte at
        // offset 12 is enough, since no payload here exceeds 48 bytes.
        const auto changed = [&good](int frame, int offset, int value) {
            QByteArrayList frames = good;
            QByteArray f = frames.at(frame);
            const int length = static_cast<unsigned char>(f.at(12));
            frames[frame] = request(0x7C, static_cast<unsigned char>(f.at(8)), static_cast<unsigned char>(f.at(9)),
                                    f.mid(14, length), {{offset, value}});
            return frames;
        };
        QTest::newRow("mode") << changed(1, 5, 2) << "0x37 with mode 2, expected 1";
        QTest::newRow("extra byte") << changed(2, 6, 1) << "0x38 with extra byte 0x01, expected 0";
        QTest::newRow("type") << changed(2, 7, 8) << "0x38 with type 8, expected 9";
        QTest::newRow("reserved byte 10") << changed(3, 10, 1) << "0x38 with reserved bytes 10-11 0x01 0x00";
        QTest::newRow("reserved byte 11") << changed(3, 11, 1) << "0x38 with reserved bytes 10-11 0x00 0x01";
        QTest::newRow("sub-command of a block") << changed(2, 9, 0x04) << "0x38 with sub-command 0x04, expected 0x00";
        QTest::newRow("enter payload") << changed(0, 14 + 5, 1) << "0x36 with payload bytes 1-15 not zero";
        // Offset 14 is the first payload byte, which holds the mask.
        QTest::newRow("mask") << changed(0, 14, 0x08) << "0x36 with the mask 0x08, which names no target";
        QByteArrayList frames = good;
        // The four header bytes and one more.
        frames[1] = request(0x7C, 0x37, 0, mcu.mid(4, 4) + '\0');
        QTest::newRow("payload length") << frames << "0x37 with a payload of 5 bytes, expected 4";
        frames = good;
        // Exchanges the header frame and the first block: the frame at index 2 moves to index 1.
        frames.move(2, 1);
        QTest::newRow("block before header") << frames << "0x38 outside the MCU sequence or before its header";
        frames = good;
        frames.removeAt(0);
        QTest::newRow("no enter-update frame") << frames << "0x37 of the MCU sequence after 0 enter-update frames, expected 1";
        frames = good;
        frames.insert(1, good.first());
        QTest::newRow("second enter-update frame") << frames << "0x36 number 2 of the MCU sequence, expected 1";
        frames = good;
        // The payload keeps the right MCU checksum, so the sub-command is the one thing wrong.
        frames.last() = request(0x7C, 0x39, 0x10, good.last().mid(14, 1));
        QTest::newRow("sub-command of 0x39") << frames << "0x39 with sub-command 0x10 ends the MCU sequence, which uses 0x00";
        frames = good;
        frames.insert(2, request(0x7C, 0x3A, 0, QByteArray(16, '\0')));
        QTest::newRow("erase without DSP") << frames << "0x3A starts the DSP sequence, which the enter-update mask 0x01 does not name";
        frames = good;
        // The first 0x39 completes the update and restarts the device, so the repeated one meets a
        // device back in normal operation.
        frames << good.last();
        QTest::newRow("frame after the end") << frames << "firmware frame 0x39 outside update mode";
        frames = good;
        frames.insert(1, request(0x7C, 0x30, 0, QByteArray(4, '\0')));
        QTest::newRow("unknown command") << frames << "command 0x30 is no firmware command";

        // The A2B image with its own 0x39 while the panel is still to come does not end the update.
        const QByteArray a2b = section("WA2B", 53, 9);
        // Again the two opening 0x36 frames for A2B, now with mask 0x14, so the panel remains to
        // be written.
        frames = QByteArrayList{request(0x7C, 0x36, 0x10, enterPayload(0x14)), request(0x7C, 0x36, 0x10, enterPayload(0x14))};
        frames += imageFrames(0x7C, 0x10, a2b, 0x31, 0x32, 0x33);
        frames << request(0x7C, 0x39, 0x10, QByteArray(1, '\0'));
        QTest::newRow("A2B ends an update that names the panel")
            << frames << "0x39 after the A2B sequence ends the update, while the mask 0x14 also names the panel image";
        frames = QByteArrayList{request(0x7C, 0x36, 0x10, enterPayload(0x14)), request(0x7C, 0x36, 0x10, enterPayload(0x14))};
        // The last argument 0x00 leaves the 0x33 frame out, so the A2B sequence is still open when
        // the panel header arrives.
        frames += imageFrames(0x7C, 0x10, a2b, 0x31, 0x32, 0x00);
        frames << request(0x7C, 0x31, 0x04, QByteArray(4, '\0'));
        QTest::newRow("A2B without its checksum") << frames << "0x31 starts the panel sequence before the A2B sequence has ended";
        // Sub-command 0x04 starts the panel, although the mask also names A2B, which has to come
        // first.
        frames = QByteArrayList{request(0x7C, 0x36, 0x04, enterPayload(0x14)), request(0x7C, 0x36, 0x04, enterPayload(0x14))};
        QTest::newRow("panel before A2B") << frames << "0x36 starts the panel sequence before the A2B image has been written";
        frames = QByteArrayList{request(0x7C, 0x36, 0x10, enterPayload(0x10)), request(0x7C, 0x36, 0x10, enterPayload(0x14))};
        QTest::newRow("mask changes") << frames << "0x36 with the mask 0x14, earlier in this update 0x10";
        QByteArray erase(16, '\0');
        erase[3] = 1;
        frames = QByteArrayList{request(0x7C, 0x36, 0, enterPayload(0x02)), request(0x7C, 0x3A, 0, erase)};
        QTest::newRow("erase payload") << frames << "0x3A with a payload that is not zero";
    }
    void brokenRules()
    {
        QFETCH(QByteArrayList, frames);
        QFETCH(QString, error);
        Exchange out;
        // The frames use tag 0x7C, the one the default configuration listens for.
        run(quickConfig(), frames, &out);
        const QStringList errors = out.record.verify();
        // One broken frame can break later rules as well, so it is enough that the expected
        // message is among the errors.
        QVERIFY2(std::any_of(errors.begin(), errors.end(), [&error](const QString &e) { return e.contains(error); }),
                 qPrintable(errors.join(QLatin1Char('\n'))));
    }

    // The exact comparison with the file refuses what the checksum alone lets through.
    void imagesAgainstTheFile_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<QString>("error");
        // The valid checksum XOR 0xFF is what an odd number of padding bytes would produce.
        QTest::newRow("checksum over one padding byte") << 0 << "MCU checksum 0x";
        // The data ends at byte 99, so byte 100 is the first one of the padding.
        QTest::newRow("padding with zeros") << 1 << "MCU data with its padding: byte 100 is 0x00, the file gives 0xFF";
        // Three blocks make 144 bytes; the added one makes it 192.
        QTest::newRow("one block too many") << 2 << "MCU data with its padding: 192 bytes, the file gives 144";
        QTest::newRow("another file's header") << 3 << "MCU header";
    }
    void imagesAgainstTheFile()
    {
        QFETCH(int, change);
        QFETCH(QString, error);
        const QByteArray mcu = section("WMCU", 100, 7);
        QByteArrayList frames = mcuUpdate(0x7C, mcu);
        // Index of the 0x39 frame; the last data block stands just before it.
        const int last = frames.size() - 1;
        if (change == 0)
            frames[last] = request(0x7C, 0x39, 0, QByteArray(1, char(checksumOf(mcu.mid(4)) ^ 0xFF)));
        else if (change == 1)
            frames[last - 1] = request(0x7C, 0x38, 0, mcu.mid(8 + 96).leftJustified(48, '\0'));
        else if (change == 2)
            frames.insert(last, request(0x7C, 0x38, 0, QByteArray(48, char(0xFF))));
        else
            frames[1] = request(0x7C, 0x37, 0, QByteArray("\1\2\3\4"));
        Exchange out;
        run(quickConfig(), frames, &out);
        // A wrong image does not keep the device from finishing, so the comparison has to find it.
        QVERIFY(out.record.completed);
        if (change == 0)
            QCOMPARE(out.record.verify(), QStringList()); // within the padding the checksum alone cannot tell
        const QStringList errors = out.record.verifyAgainst(mcu);
        QVERIFY2(std::any_of(errors.begin(), errors.end(), [&error](const QString &e) { return e.startsWith(error); }),
                 qPrintable(errors.join(QLatin1Char('\n'))));
        // Other targets of the file than the ones written count too.
        QVERIFY(out.record.verifyAgainst(mcu + section("WPAN", 10, 3)).contains(QStringLiteral("panel image of the file not written")));
    }

    // The burst and the pause after a restart are measured and held to their length.
    void timing_data()
    {
        QTest::addColumn<int>("burstMs");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<QString>("error");
        // The device asks for 1000 ms of burst and 600 ms of pause; the 700 ms leave some room.
        QTest::newRow("both kept") << 1000 << 700 << QString();
        QTest::newRow("short burst") << 300 << 700 << "update-mode burst of";
        QTest::newRow("short pause") << 1000 << 0 << "frame 2 (0x37)";
    }
    void timing()
    {
        QFETCH(int, burstMs);
        QFETCH(int, pauseMs);
        QFETCH(QString, error);
        DspFirmwareUpdateConfig config = quickConfig();
        config.requiredBurstMs = 1000;
        config.requiredRestartPauseMs = 600;
        const QByteArray mcu = section("WMCU", 100, 7);
        Exchange out;
        run(config, mcuUpdate(0x7C, mcu), &out, burstMs, pauseMs);
        // The device measures the burst by the reports it receives, which may come out a little
        // shorter than the host's clock; 100 ms are allowed for that.
        QVERIFY(out.record.burstMs >= burstMs - 100);
        // One entry for the restart after 0x36. The final restart has no frame after it that could
        // end a pause.
        QCOMPARE(out.record.restartPausesMs.size(), 1);
        QVERIFY(out.record.restartPausesMs.first() >= pauseMs);
        if (error.isEmpty()) {
            QCOMPARE(out.record.verifyAgainst(mcu), QStringList());
            return;
        }
        const QStringList errors = out.record.errors;
        // Exactly one error: the time that was kept must not be reported along with the other.
        QVERIFY2(errors.size() == 1 && errors.first().startsWith(error), qPrintable(errors.join(QLatin1Char('\n'))));
    }

    // 'R' answers, a report of another type, a restart without an answer.
    void answerBehaviours()
    {
        const QByteArray mcu = section("WMCU", 100, 7);
        const QByteArrayList frames = mcuUpdate(0xFF, mcu);
        DspFirmwareUpdateConfig config = quickConfig();
        config.normal.startTag = 0xFF;
        // Frame numbers in the configuration count from 1, indices in out.answers from 0.
        config.restartUnansweredAtFrame = 1;
        config.retryAnswersAtFrame = 2;
        config.retryGapMs = 50;
        config.foreignReportAtFrame = 3;
        Exchange out;
        run(config, frames, &out);
        QVERIFY(out.answers.at(0).isEmpty());
        // Two 'R' answers and then the 'S'. run() goes on reading after an 'R' and does not send
        // the frame again.
        QCOMPARE(out.answers.at(1).size(), 3);
        QCOMPARE(out.answers.at(1).at(0).at(4), 'R');
        QCOMPARE(out.answers.at(1).at(1).at(4), 'R');
        QCOMPARE(out.answers.at(1).at(2).at(4), 'S');
        QCOMPARE(out.answers.at(2).size(), 2);
        QCOMPARE(int(out.answers.at(2).at(0).at(7)), 8);
        // The foreign report carries the same command as the frame, so a host that compares just
        // the command would take it for the answer.
        QCOMPARE(out.answers.at(2).at(0).at(8), char(0x38));
        QCOMPARE(int(out.answers.at(2).at(1).at(7)), 9);
        QCOMPARE(out.record.verifyAgainst(mcu), QStringList());
        QVERIFY(out.record.completed);
        // One after the unanswered 0x36 and one at the end of the update.
        QCOMPARE(out.record.restarts, 2);
        QCOMPARE(out.record.restartPausesMs.size(), 1);
    }

    // A host that takes an 'R' answer to the final 0x39 as the end leaves a device that has not finished.
    void retryToTheFinalFrameDoesNotComplete()
    {
        const QByteArray mcu = section("WMCU", 100, 7);
        const QByteArrayList frames = mcuUpdate(0x7C, mcu);
        DspFirmwareUpdateConfig config = quickConfig();
        // The number of frames is also the number of the last one, since the count starts at 1.
        config.retryAnswersAtFrame = frames.size();
        config.retryAnswers = 1;
        Exchange out;
        // Burst and pause keep their defaults; the last argument makes the host hang up after the
        // first answer to the final frame.
        run(config, frames, &out, 20, 0, frames.size());
        QCOMPARE(out.answers.last().size(), 1);
        QCOMPARE(out.answers.last().first().at(4), 'R');
        QVERIFY(!out.record.completed);
        // Without the 'S' the update does not count as finished and the old version stays.
        QCOMPARE(out.versionAfter, config.normal.version);
    }

    // A device given a return label comes back under it from the restart into the update mode, and
    // from the final restart under the label given meanwhile; each time at its port with its serial.
    void restartsHonourTheReturnLabel()
    {
        const QByteArray mcu = section("WMCU", 100, 7);
        VirtualDsp device(deviceDir.path(), QStringLiteral("dsp"));
        auto handler = std::make_shared<DspFirmwareUpdateHandler>(quickConfig());
        device.setHandler(handler);
        device.setUsbIdentity(QStringLiteral("1-2.3"), QStringLiteral("ZX0001"));
        QVERIFY(device.plug());
        const QString before = device.path();
        // Set while the device is plugged; the current path stays valid until the next restart.
        device.setReturnLabel(QStringLiteral("moved"));
        QStringList paths;
        auto host = std::make_unique<RawHost>(device.path());
        QVERIFY(host->open());
        host->send(burstReport());
        for (const QByteArray &frame : mcuUpdate(0x7C, mcu)) {
            host->send(frame);
            QVERIFY(!host->next().isEmpty());
            // The other frames cause no restart, so the connection stays.
            if (frame.at(8) != 0x36 && frame.at(8) != 0x39)
                continue;
            QVERIFY(host->waitGone());
            // The device needs a moment to come back, and its new path may be read only after
            // that.
            QTRY_VERIFY(device.isPlugged());
            paths << device.path();
            QFile side(VirtualDsp::usbSideFile(device.path()));
            QVERIFY(side.open(QIODevice::ReadOnly));
            // The side file has to be written anew beside the new socket, with port and serial
            // unchanged.
            QCOMPARE(side.readAll(), QByteArray("port=1-2.3\nserial=ZX0001\n"));
            // Given between the two restarts, so it takes effect at the second.
            if (frame.at(8) == 0x36)
                device.setReturnLabel(QStringLiteral("moved-again"));
            // A RawHost is tied to one path, so the new path needs a new host.
            host = std::make_unique<RawHost>(device.path());
            QVERIFY(host->open());
        }
        QCOMPARE(paths, (QStringList{deviceDir.filePath(QStringLiteral("0483_5750_0200_moved.sock")),
                                     deviceDir.filePath(QStringLiteral("0483_5750_0200_moved-again.sock"))}));
        QVERIFY(handler->record().completed);
        QCOMPARE(handler->record().verifyAgainst(mcu), QStringList());
        // Neither the first path nor the one used during the update may leave its socket or side
        // file behind.
        for (const QString &gone : {before, paths.first()}) {
            QVERIFY(!QFile::exists(gone));
            QVERIFY(!QFile::exists(VirtualDsp::usbSideFile(gone)));
        }
        // Without a new label the next restart keeps the one it has.
        host.reset();
        device.queueRestart(0, 0);
        // Fourth time: the first plug, the restarts after 0x36 and 0x39, and this one.
        QTRY_COMPARE(device.timesPlugged(), 4);
        QCOMPARE(device.path(), paths.last());
    }

    // After a complete update a 0xFF device identifies with its new version, serial block included.
    void identifiesAfterTheUpdate()
    {
        const QByteArray mcu = section("WMCU", 100, 7);
        DspFirmwareUpdateConfig config = quickConfig();
        config.normal.startTag = 0xFF;
        VirtualDsp device(deviceDir.path(), QStringLiteral("dsp"));
        auto handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device.setHandler(handler);
        QVERIFY(device.plug());
        RawHost host(device.path());
        QVERIFY(host.open());
        host.send(burstReport());
        for (const QByteArray &frame : mcuUpdate(0xFF, mcu)) {
            host.send(frame);
            QVERIFY(!host.next().isEmpty());
            if (frame.at(8) == 0x36 || frame.at(8) == 0x39) {
                QVERIFY(host.waitGone());
                // No return label is set here, so the device comes back under the same path and
                // the host can be used again.
                QVERIFY(host.open());
            }
        }
        // A question instead of a write: direction 0xA2 and mode 2.
        host.send(request(0xFF, 0x04, 0, QByteArray(8, '\0'), {}, 0xA2, 2));
        const QByteArray version = host.next();
        QVERIFY(version.startsWith("\xFF\xFF\xFF\xEE"));
        // The payload starts at offset 14, here with the text of the version.
        QCOMPARE(version.mid(14, config.newVersion.size()), config.newVersion);
        host.send(request(0xFF, 0x12, 0, QByteArray(8, '\0'), {}, 0xA2, 2));
        // The serial text starts at byte 8 of the block and is 12 characters long.
        QCOMPARE(host.next().mid(14 + 8, 12), QByteArray("ZX2410A00017"));
        // The two questions after the restart must not add errors to the record of the finished
        // update.
        QCOMPARE(handler->record().verifyAgainst(mcu), QStringList());
    }
};

QTEST_GUILESS_MAIN(DspFirmwareSimTest)
#include "tst_dspfirmwaresim.moc"
