// Frame protocol: request bytes, report cutting, marker search, reassembly and validation.

#include "BufDataProce.h"

#include <QtTest>

namespace {

using Reports = QList<QByteArray>;

QByteArray hexBytes(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// An answer frame as a device sends it.
QByteArray answerFrame(unsigned char tag, unsigned char status, unsigned char mode, unsigned char command,
                       const QByteArray &payload)
{
    // Three tag bytes and the mark 0xEE open the frame, bytes 4 to 13 are the header, then come
    // payload, checksum and end mark: 16 bytes more than the payload, so a 32-byte payload gives
    // 48.
    QByteArray frame(3, char(tag));
    frame += char(0xEE);
    frame += char(status);
    frame += char(mode);
    frame += char(0);
    frame += char(9);
    frame += char(command);
    frame += char(0);
    frame += char(0);
    frame += char(0);
    frame += char(payload.size() & 0xFF);
    frame += char(payload.size() >> 8);
    frame += payload;
    // XOR of everything from the status byte to the last payload byte; tags and mark stay out, so
    // the same header and payload give the same sum under either tag.
    unsigned char sum = 0;
    for (int i = 4; i < frame.size(); ++i)
        sum ^= static_cast<unsigned char>(frame[i]);
    frame += char(sum);
    frame += char(0xAA);
    return frame;
}

// Cuts a byte stream into 64-byte report data blocks, the last one zero-filled.
Reports cut(const QByteArray &stream)
{
    Reports reports;
    // An 80-byte stream gives two blocks, the second holding 16 bytes and 48 zeros; an empty
    // stream gives none.
    for (int i = 0; i < stream.size(); i += 64)
        reports << stream.mid(i, 64).leftJustified(64, '\0');
    return reports;
}

// Eleven characters of text, zero-filled to a 32-byte field, so that the answer built on it takes
// 48 bytes and fits one report.
QByteArray versionPayload()
{
    return QByteArray("DSP48A1V203").leftJustified(32, '\0');
}

} // namespace

Q_DECLARE_METATYPE(Reports)

class BufDataProceTest : public QObject
{
    Q_OBJECT
private slots:
    void readRequest_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("expected");
        // Checksum by hand: A2 ^ 01 ^ 09 ^ 04 ^ 08 = A6; the zero bytes change nothing. In the
        // next row mode 2 gives A5, and the tag FF has no part in it.
        QTest::newRow("tag 7C") << 0x7C << 1 << hexBytes("7C7C7CEEA2010009040000000800" "0000000000000000" "A6AA");
        QTest::newRow("tag FF") << 0xFF << 2 << hexBytes("FFFFFFEEA2020009040000000800" "0000000000000000" "A5AA");
    }
    void readRequest()
    {
        QFETCH(int, tag);
        QFETCH(int, mode);
        QFETCH(QByteArray, expected);
        BufDataProce buffer{uchar(tag)};
        buffer.setHeaderFields(0xA2, uchar(mode), 0, 9, 0x04, 0, 8);
        const QByteArray frame = buffer.buildFrame(false, 0);
        QCOMPARE(frame.size(), 24);
        QCOMPARE(frame.toHex(), expected.toHex());

        QVERIFY(buffer.loadFrame(frame));
        unsigned char report[65];
        // Filled with a non-zero pattern first, so the zeros checked below must have been written
        // by nextReport: the leading byte and the 40 bytes after the frame (1 + 24 + 40 = 65).
        memset(report, 0xCD, sizeof report);
        QVERIFY(buffer.nextReport(report));
        QCOMPARE(report[0], uchar(0));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(report + 1), 24), frame);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(report + 25), 40), QByteArray(40, '\0'));
        QVERIFY(!buffer.nextReport(report));
    }

    void emptyPayloadFrame()
    {
        BufDataProce buffer;
        // Gives 0x5A and 0x10 to two fields that are zero in the other requests, so the checksum
        // is seen to cover them as well.
        buffer.setHeaderFields(0xA1, 1, 0x5A, 9, 0x33, 0x10, 0);
        const QByteArray frame = buffer.buildFrame(false, 0);
        QCOMPARE(frame.size(), 16);
        unsigned char sum = 0;
        for (int i = 4; i <= 13; ++i)
            sum ^= uchar(frame[i]);
        QCOMPARE(uchar(frame[14]), sum);
        QCOMPARE(uchar(frame[15]), uchar(0xAA));
    }

    void frameSizeLimit_data()
    {
        QTest::addColumn<int>("payloadLength");
        QTest::addColumn<int>("reports");
        // A frame is its payload plus 16 bytes: 400 makes 416, the most accepted, cut into six
        // full reports and one with 32 bytes. 401 would make 417 and is refused.
        QTest::newRow("fills the buffer") << 400 << 7;
        QTest::newRow("one byte too long") << 401 << 0;
        QTest::newRow("longest length field") << 0xFFFF << 0;
    }
    void frameSizeLimit()
    {
        QFETCH(int, payloadLength);
        QFETCH(int, reports);
        BufDataProce buffer;
        buffer.setHeaderFields(0xA2, 1, 0, 9, 0x04, 0, uint16_t(payloadLength));
        const QByteArray frame = buffer.buildFrame(false, 0);
        QCOMPARE(frame.isEmpty(), reports == 0);
        if (reports == 0) {
            // buildFrame already gave an empty frame, so loadFrame gets one of the refused size
            // directly; it must turn it down itself and leave no report to send.
            QVERIFY(!buffer.loadFrame(QByteArray(payloadLength + 16, '\0')));
            unsigned char report[65];
            QVERIFY(!buffer.nextReport(report));
            return;
        }
        QVERIFY(buffer.loadFrame(frame));
        QByteArray sent;
        unsigned char report[65];
        int count = 0;
        while (buffer.nextReport(report)) {
            sent += QByteArray(reinterpret_cast<char *>(report + 1), 64);
            ++count;
        }
        QCOMPARE(count, reports);
        QCOMPARE(sent.left(frame.size()), frame);
        QCOMPARE(sent.mid(frame.size()), QByteArray(count * 64 - frame.size(), '\0'));
    }

    void reassembly_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<Reports>("reports");
        QTest::addColumn<int>("completeAt");  // index of the report that completes a valid frame, -1 none
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("payload");

        const QByteArray version = versionPayload();
        const QByteArray answer = answerFrame(0x7C, 'S', 1, 0x04, version);
        QTest::newRow("one report") << 0x7C << cut(answer) << 0 << 0x04 << version;
        // The noise holds near-markers: two tags before a mark, then two tags, a zero and a mark.
        // Neither may start a frame or spoil the search for the real one.
        QTest::newRow("noise before the frame")
            << 0x7C << cut(hexBytes("00137C7CEE7C7C00EE") + answer) << 0 << 0x04 << version;

        const QByteArray block(64, '\x5C');
        const QByteArray snAnswer = answerFrame(0xFF, 'S', 2, 0x12, block);
        QTest::newRow("split over two reports") << 0xFF << cut(snAnswer) << 1 << 0x12 << block;
        // 62 filler bytes leave room for two tags in the first report; the third tag and the mark
        // open the second, so the search has to keep its place across reports.
        QTest::newRow("marker split across reports")
            << 0x7C << cut(QByteArray(62, '\x11') + answer) << 1 << 0x04 << version;
        QTest::newRow("empty payload") << 0x7C << cut(answerFrame(0x7C, 'S', 1, 0x31, {})) << 0 << 0x31 << QByteArray();
        QTest::newRow("answer of the other tag ignored") << 0xFF << cut(answer) << -1 << 0 << QByteArray();
        // The search takes exactly three tags before the mark, so a fourth one in front makes the
        // frame go unseen.
        QTest::newRow("four tag bytes before the mark") << 0x7C << cut("\x7C" + answer) << -1 << 0 << QByteArray();

        QByteArray badSum = answer;
        // Flips one bit of the checksum, the second to last byte, and keeps the end mark right;
        // badEnd below does the reverse.
        badSum[answer.size() - 2] = char(badSum[answer.size() - 2] ^ 0x01);
        QTest::newRow("bad checksum") << 0x7C << cut(badSum) << -1 << 0 << QByteArray();
        QByteArray badEnd = answer;
        badEnd[answer.size() - 1] = char(0xAB);
        QTest::newRow("bad end mark") << 0x7C << cut(badEnd) << -1 << 0 << QByteArray();
        // The bad frame takes up only its own report, so this shows that a rejected frame leaves
        // the search ready for the next one.
        QTest::newRow("bad frame, then a good one in the next report")
            << 0x7C << (cut(badSum) + cut(answer)) << 1 << 0x04 << version;

        const QByteArray largest(387, '\x21');  // 387 + 13 bytes from the mark fill the buffer
        QTest::newRow("largest frame the buffer holds")
            << 0x7C << cut(answerFrame(0x7C, 'S', 1, 0x04, largest)) << 6 << 0x04 << largest;
        const QByteArray oversized = answerFrame(0x7C, 'S', 1, 0x04, QByteArray(388, '\x21'));
        QTest::newRow("length beyond the buffer") << 0x7C << cut(oversized) << -1 << 0 << QByteArray();
        // 14 header bytes and 50 tag bytes fill one report exactly. Once the length is refused
        // those tags must not count towards the next marker, or the good frame's own three would
        // come after too many, as in the four-tag row.
        QByteArray hugeLength = answer.left(12) + hexBytes("FFFF") + QByteArray(50, '\x7C');
        QTest::newRow("length field FFFF, then a good frame")
            << 0x7C << (cut(hugeLength) + cut(answer)) << 1 << 0x04 << version;
    }
    void reassembly()
    {
        QFETCH(int, tag);
        QFETCH(Reports, reports);
        QFETCH(int, completeAt);
        QFETCH(int, command);
        QFETCH(QByteArray, payload);

        BufDataProce buffer{uchar(tag)};
        int completed = -1;
        for (int i = 0; i < reports.size(); ++i) {
            unsigned char report[65] = {0};
            memcpy(report + 1, reports[i].constData(), 64);
            const bool complete = buffer.takeReport(report);
            // takeReport clears the 64 data bytes it was given, whether or not they completed a
            // frame, so a caller that needs them later has to keep its own copy.
            QCOMPARE(QByteArray(reinterpret_cast<char *>(report + 1), 64), QByteArray(64, '\0'));
            if (complete) {
                QCOMPARE(completed, -1);
                completed = i;
                QCOMPARE(int(buffer.replyCommand), command);
                QCOMPARE(buffer.replyLength, payload.size());
                QCOMPARE(buffer.answerPayload(), payload);
                QCOMPARE(int(buffer.replyType), 9);
            }
        }
        QCOMPARE(completed, completeAt);
        if (completeAt >= 0)
            QVERIFY(!buffer.collecting());
    }

    void answerHeaderStored()
    {
        BufDataProce buffer(0xFF);
        unsigned char report[65] = {0};
        // The status here is 'R' instead of 'S': takeReport still accepts the frame, so its true
        // means a well-formed answer and the caller has to look at replyStatus.
        const QByteArray frame = answerFrame(0xFF, 'R', 2, 0x12, QByteArray(4, '\1'));
        memcpy(report + 1, frame.constData(), size_t(frame.size()));
        QVERIFY(buffer.takeReport(report));
        QCOMPARE(buffer.replyStatus, uchar('R'));
        QCOMPARE(buffer.replyMode, uchar(2));
        QCOMPARE(buffer.replyCommand, uchar(0x12));
        QCOMPARE(buffer.replyLength, 4);
    }

    // Two links at once, each with its own tag: requests start with each one's own tag, and an
    // answer completed by one leaves the other's answer header and its frame in progress alone.
    void twoBuffersKeepTheirOwnState()
    {
        BufDataProce plain(0x7C);
        BufDataProce serial(0xFF);
        plain.setHeaderFields(0xA2, 1, 0, 9, 0x04, 0, 8);
        serial.setHeaderFields(0xA2, 2, 0, 9, 0x12, 0, 8);
        QCOMPARE(plain.buildFrame(false, 0).left(14).toHex(), QByteArray("7c7c7ceea2010009040000000800"));
        QCOMPARE(serial.buildFrame(false, 0).left(14).toHex(), QByteArray("ffffffeea2020009120000000800"));

        const QByteArray block(64, '\x5C');
        const Reports serialReports = cut(answerFrame(0xFF, 'S', 2, 0x12, block));
        const Reports plainReports = cut(answerFrame(0x7C, 'R', 1, 0x04, versionPayload()));
        const auto take = [](BufDataProce &buffer, const QByteArray &data) {
            unsigned char report[65] = {0};
            memcpy(report + 1, data.constData(), 64);
            return buffer.takeReport(report);
        };
        QVERIFY(!take(serial, serialReports.at(0)));
        QVERIFY(serial.collecting());
        QVERIFY(take(plain, plainReports.at(0)));
        QCOMPARE(plain.replyStatus, uchar('R'));
        QCOMPARE(plain.replyCommand, uchar(0x04));
        // Still zero: neither plain's answer nor the first half of serial's own 80-byte frame has
        // touched the stored header.
        QCOMPARE(serial.replyStatus, uchar(0));
        QVERIFY(take(serial, serialReports.at(1)));
        QCOMPARE(serial.replyStatus, uchar('S'));
        QCOMPARE(serial.replyMode, uchar(2));
        QCOMPARE(serial.replyCommand, uchar(0x12));
        QCOMPARE(serial.answerPayload(), block);
        QCOMPARE(plain.replyStatus, uchar('R'));
        QCOMPARE(plain.replyMode, uchar(1));
        QCOMPARE(plain.answerPayload(), versionPayload());
    }
};

// Runs without a GUI application, so no display is needed; the moc include follows because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(BufDataProceTest)
#include "tst_bufdataproce.moc"
