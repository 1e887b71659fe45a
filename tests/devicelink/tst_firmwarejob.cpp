// Firmware file loading and the firmware frame sequences, byte for byte, without a device.

#include "BufDataProce.h"
#include "FirmwareJob.h"

#include <QLoggingCategory>
#include <QtTest>

namespace {

// Section content that never holds a tag byte sequence (all bytes below 'A').
QByteArray filler(int size, int seed)
{
    QByteArray bytes(size, '\0');
    quint32 state = 0x9E3779B9u ^ quint32(seed);
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char((state >> 24) & 0x3F);
    }
    return bytes;
}

QByteArray section(const char *tag, int imageSize, int seed)
{
    return QByteArray(tag) + filler(imageSize, seed);
}

// A file with the DSP window filled and "WMCU" right after it.
QByteArray dspFile(const QByteArray &tail)
{
    QByteArray file = section("WDSP", FirmwareJob::DspFileMinimum - 8, 7);
    return file + tail;
}

// Every frame the job generates up to the acknowledged 0x39 that ends the update, built with
// a link's frame header of this start tag.
QList<FirmwareJob::QueuedFrame> allFrames(unsigned char startTag = 0x7C)
{
    BufDataProce builder(startTag);
    QList<FirmwareJob::QueuedFrame> frames;
    for (int guard = 0; guard < 10000; ++guard) {
        const QList<FirmwareJob::QueuedFrame> next = FirmwareJob::nextFrames(builder);
        if (next.isEmpty())
            break;
        frames += next;
        if (next.last().kind == 0x39)
            FirmwareJob::updateFinished = true; // as the worker does on its answer
    }
    return frames;
}

// Commands as text, runs written as "3Bx5958".
QString commandRuns(const QList<FirmwareJob::QueuedFrame> &frames)
{
    QStringList parts;
    for (int i = 0; i < frames.size();) {
        int j = i;
        while (j < frames.size() && frames.at(j).kind == frames.at(i).kind)
            ++j;
        QString part = QString::number(frames.at(i).kind, 16).toUpper();
        if (j - i > 1)
            part += QStringLiteral("x%1").arg(j - i);
        parts << part;
        i = j;
    }
    return parts.join(' ');
}

QByteArray payloadOf(const QByteArray &frame)
{
    const int length = static_cast<unsigned char>(frame.at(12)) | (static_cast<unsigned char>(frame.at(13)) << 8);
    return frame.mid(14, length);
}

// Images as a device reassembles them: headers, then blocks with the padding cut to the known size.
struct Decoded
{
    QByteArray mcu, panel, a2b, dsp;
    QList<int> checksums; // payload byte 0 of every 0x33 and 0x39, in order
    QList<int> enterMasks;
};

Decoded decode(const QList<FirmwareJob::QueuedFrame> &frames)
{
    Decoded d;
    for (const auto &f : frames) {
        const QByteArray p = payloadOf(f.frame);
        const unsigned char sub = static_cast<unsigned char>(f.frame.at(9));
        QByteArray &target = sub == 0x10 ? d.a2b : d.panel;
        switch (f.kind) {
        case 0x31: case 0x32: target += p; break;
        case 0x37: case 0x38: d.mcu += p; break;
        case 0x3B: d.dsp += p; break;
        case 0x33: case 0x39: d.checksums << static_cast<unsigned char>(p.at(0)); break;
        case 0x36: d.enterMasks << static_cast<unsigned char>(p.at(0)); break;
        default: break;
        }
    }
    return d;
}

unsigned char expectedChecksum(const QByteArray &image)
{
    unsigned char sum = 0x12;
    for (int i = 4; i < image.size(); ++i)
        sum ^= static_cast<unsigned char>(image.at(i));
    return sum;
}

// The image as blocks carry it: header, data, last block padded with 0xFF to 48 bytes.
QByteArray padded(const QByteArray &image)
{
    QByteArray data = image.mid(4);
    const int blocks = qMax(1, (data.size() + 47) / 48);
    return image.left(4) + data.leftJustified(blocks * 48, char(0xFF));
}

} // namespace

class FirmwareJobTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        FirmwareJob::firmwareMode = 1;
    }
    void init() { FirmwareJob::targetMask = 0; }

    void loadResults_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("result");
        QTest::newRow("9 bytes") << QByteArray("WMCU12345") << int(FirmwareLoadResult::TooShort);
        QTest::newRow("10 bytes, no section") << QByteArray("0123456789") << int(FirmwareLoadResult::NoSection);
        QTest::newRow("tag with nothing after it") << QByteArray("012345WMCU") << int(FirmwareLoadResult::NoSection);
        QTest::newRow("10 bytes, MCU") << QByteArray("WMCU123456") << int(FirmwareLoadResult::Loaded);
        QTest::newRow("DSP tag, file ends in the window") << section("WDSP", 1000, 1) << int(FirmwareLoadResult::DspImageTooShort);
        QTest::newRow("DSP tag, one byte short") << section("WDSP", FirmwareJob::DspFileMinimum - 5, 1)
                                                 << int(FirmwareLoadResult::DspImageTooShort);
        QTest::newRow("DSP tag, whole window") << section("DDSP", FirmwareJob::DspFileMinimum - 4, 1)
                                               << int(FirmwareLoadResult::Loaded);
    }
    void loadResults()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, result);
        QCOMPARE(int(loadFirmwareImage(file)), result);
        if (result == int(FirmwareLoadResult::DspImageTooShort)) {
            // Nothing is left to write.
            QVERIFY(FirmwareJob::dspImage.isEmpty());
            QCOMPARE(FirmwareJob::targetMask & 0x17, 0);
        }
    }

    // The frame sequences of whole files, with the images the device reassembles from them.
    void sequences_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("commands");
        QTest::addColumn<int>("totalSteps");
        QTest::addColumn<QByteArray>("mcu");   // expected section contents
        QTest::addColumn<QByteArray>("panel");
        QTest::addColumn<QByteArray>("a2b");

        const QByteArray mcu108 = section("WMCU", 104, 2);
        QTest::newRow("MCU only, 108 bytes") << mcu108 << "FF 36 37 38x3 39" << 6 << mcu108.mid(4) << QByteArray()
                                             << QByteArray();

        const QByteArray dspMcu = dspFile(mcu108);
        QTest::newRow("DSP + MCU") << dspMcu << "FF 36 3A 3Bx5958 37 38x3 39" << 5965 << mcu108.mid(4) << QByteArray()
                                   << QByteArray();

        const QByteArray pan = section("WPAN", 4 + 96, 3);
        const QByteArray a2b = section("WA2B", 4 + 49, 4);
        // The A2B image goes first; the panel follows from its second enter-update frame and ends the update.
        QTest::newRow("panel + A2B") << pan + a2b << "FF 36x2 31 32x2 33 36 31 32x2 33 39" << 12 << QByteArray()
                                     << pan.mid(4) << a2b.mid(4);
        QTest::newRow("A2B + panel + MCU") << pan + mcu108 + a2b << "FF 36x2 31 32x2 33 36 31 32x2 33 37 38x3 39" << 16
                                           << mcu108.mid(4) << pan.mid(4) << a2b.mid(4);
        QTest::newRow("DSP + panel + MCU") << dspFile(mcu108 + pan) << "FF 36x2 31 32x2 33 36 3A 3Bx5958 37 38x3 39"
                                           << 5971 << mcu108.mid(4) << pan.mid(4) << QByteArray();

        // "WMCU" inside the panel data ends the panel image; the rest is the MCU section.
        const QByteArray panelHead = section("DPAN", 4 + 50, 5);
        const QByteArray mcuTail = section("WMCU", 4 + 48, 6);
        QTest::newRow("panel holding WMCU") << panelHead + mcuTail << "FF 36x2 31 32x2 33 37 38 39" << 9
                                            << mcuTail.mid(4) << panelHead.mid(4) << QByteArray();

        // DSP tag bytes inside a large MCU file are its data, not a DSP image: nothing is erased. The MCU
        // image ends there, as it would at any tag.
        QByteArray strayDsp = section("WMCU", 0x50000, 8);
        strayDsp.replace(1000, 4, "WDSP");
        QTest::newRow("DSP tag inside MCU data") << strayDsp << "FF 36 37 38x21 39" << 24 << strayDsp.mid(4, 996)
                                                 << QByteArray() << QByteArray();
    }
    void sequences()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, commands);
        QFETCH(int, totalSteps);
        QFETCH(QByteArray, mcu);
        QFETCH(QByteArray, panel);
        QFETCH(QByteArray, a2b);

        QCOMPARE(loadFirmwareImage(file), FirmwareLoadResult::Loaded);
        QCOMPARE(FirmwareJob::totalSteps.load(), totalSteps);
        const QList<FirmwareJob::QueuedFrame> frames = allFrames();
        QCOMPARE(commandRuns(frames), commands);
        // The progress mark is every frame the device answers: all but the burst.
        QCOMPARE(frames.size() - 1, totalSteps);

        for (const auto &f : frames) {
            // Write requests, mode 1, type 9, at most one report.
            QCOMPARE(quint8(f.frame.at(4)), quint8(0xA1));
            QCOMPARE(int(f.frame.at(5)), 1);
            QCOMPARE(int(f.frame.at(6)), 0);
            QCOMPARE(int(f.frame.at(7)), 9);
            QVERIFY(f.frame.size() <= 64);
            QCOMPARE(quint8(f.frame.at(8)), quint8(f.kind));
        }

        const Decoded d = decode(frames);
        QCOMPARE(d.mcu, mcu.isEmpty() ? QByteArray() : padded(mcu));
        QCOMPARE(d.panel, panel.isEmpty() ? QByteArray() : padded(panel));
        QCOMPARE(d.a2b, a2b.isEmpty() ? QByteArray() : padded(a2b));
        if (file.startsWith("WDSP")) {
            QCOMPARE(d.dsp.size(), 5957 * 48 + 48);
            // Addresses count up by 44; the last block holds 31 bytes at offset 0, zero padded.
            QByteArray image;
            for (int i = 0; i < 5957; ++i) {
                const QByteArray block = d.dsp.mid(i * 48, 48);
                QCOMPARE(qFromLittleEndian<quint32>(block.constData()), quint32(i * 44));
                image += block.mid(4);
            }
            const QByteArray last = d.dsp.right(48);
            image += last.left(31);
            QCOMPARE(last.mid(31), QByteArray(17, '\0'));
            QCOMPARE(image, file.mid(4, 0x3FFFF - 4));
        }

        // Checksums seeded with 0x12, in the order of the 0x33 / 0x39 frames.
        QList<int> expected;
        if (!a2b.isEmpty())
            expected << expectedChecksum(a2b);
        if (!panel.isEmpty())
            expected << expectedChecksum(panel);
        expected << (mcu.isEmpty() ? FirmwareJob::mcuChecksum : expectedChecksum(mcu));
        QCOMPARE(d.checksums, expected);
    }

    // The 108-byte file of the documentation, every frame byte checked.
    void mcuOnlyBytes()
    {
        const QByteArray file = section("WMCU", 104, 2);
        FirmwareJob::targetMask = 0x08 | 0x04; // bit 3 survives a load, the rest is cleared
        QCOMPARE(loadFirmwareImage(file), FirmwareLoadResult::Loaded);
        QCOMPARE(int(FirmwareJob::targetMask), 0x09);
        const QList<FirmwareJob::QueuedFrame> frames = allFrames();
        QCOMPARE(frames.size(), 7);

        QCOMPARE(frames.at(0).kind, 0xFF);
        QCOMPARE(payloadOf(frames.at(0).frame), QByteArray(48, '\0'));
        QCOMPARE(payloadOf(frames.at(1).frame), QByteArray(1, char(0x09)) + QByteArray(15, '\0'));
        QCOMPARE(payloadOf(frames.at(2).frame), file.mid(4, 4));
        QCOMPARE(payloadOf(frames.at(3).frame), file.mid(8, 48));
        QCOMPARE(payloadOf(frames.at(4).frame), file.mid(56, 48));
        QCOMPARE(payloadOf(frames.at(5).frame), file.mid(104, 4) + QByteArray(44, char(0xFF)));
        QCOMPARE(payloadOf(frames.at(6).frame), QByteArray(1, char(expectedChecksum(file.mid(4)))));

        // The whole 0x39 frame: header, payload, XOR of offsets 4..14, end mark.
        const QByteArray finish = frames.at(6).frame;
        QByteArray expected = QByteArray::fromHex("7c7c7cee a1 01 00 09 39 00 00 00 0100");
        expected += char(expectedChecksum(file.mid(4)));
        unsigned char sum = 0;
        for (int i = 4; i < expected.size(); ++i)
            sum ^= static_cast<unsigned char>(expected.at(i));
        expected += char(sum);
        expected += char(0xAA);
        QCOMPARE(finish.toHex(), expected.toHex());

        // Nothing further once the MCU has finished.
        BufDataProce builder;
        QVERIFY(FirmwareJob::nextFrames(builder).isEmpty());
    }

    // The frames start with the tag of the link that builds them; the rest of each frame is the same.
    void framesCarryTheLinkTag()
    {
        const QByteArray file = section("WMCU", 104, 2);
        QCOMPARE(loadFirmwareImage(file), FirmwareLoadResult::Loaded);
        const QList<FirmwareJob::QueuedFrame> plain = allFrames(0x7C);
        QCOMPARE(loadFirmwareImage(file), FirmwareLoadResult::Loaded);
        const QList<FirmwareJob::QueuedFrame> serial = allFrames(0xFF);
        QCOMPARE(serial.size(), plain.size());
        for (int i = 0; i < serial.size(); ++i) {
            QCOMPARE(plain.at(i).frame.left(4).toHex(), QByteArray("7c7c7cee"));
            QCOMPARE(serial.at(i).frame.left(4).toHex(), QByteArray("ffffffee"));
            QCOMPARE(serial.at(i).frame.mid(4).toHex(), plain.at(i).frame.mid(4).toHex());
        }
    }

    void checksumOfShortImages()
    {
        QCOMPARE(int(FirmwareJob::imageChecksum(QByteArray("abcd"))), 0x12);
        QCOMPARE(int(FirmwareJob::imageChecksum(QByteArray("ab"))), 0x12);
        QCOMPARE(int(FirmwareJob::imageChecksum(QByteArray("abcd\x12", 5))), 0x00);
    }
};

QTEST_GUILESS_MAIN(FirmwareJobTest)
#include "tst_firmwarejob.moc"
