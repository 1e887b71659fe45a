/*
 * Converts between whole protocol frames and the 64-byte pieces that reports carry. For sending,
 * the header fields are set first, buildFrame() adds payload, checksum and end mark, and
 * loadFrame() followed by repeated nextReport() calls hands the frame out. For receiving,
 * takeReport() feeds collectFrame(), which hunts for the start marker, gathers bytes across
 * reports and lets checkFrame() validate and publish the answer. Both directions share the start
 * tag in frameHeader[0], so changing it changes which answers are found.
 */
#include "BufDataProce.h"

#include "FirmwareJob.h"

#include <QDebug>
#include <QList>

#include <algorithm>
#include <cstring>

std::atomic<unsigned char> p_Frame_Start_Tag{0x7C};
const QVector<unsigned char> frameStartTagList{0x7C, 0xFF};

QList<int> BufDataProce::byteValues(const QByteArray &bytes)
{
    QList<int> values;
    values.reserve(bytes.size());
    // The cast keeps bytes from 0x80 up positive where char is signed; 0xEE would otherwise appear
    // as -18.
    for (char byte : bytes)
        values << static_cast<unsigned char>(byte);
    return values;
}

BufDataProce::BufDataProce(unsigned char startTag)
{
    std::memset(frameHeader, 0, sizeof frameHeader);
    std::memset(frame, 0, sizeof frame);
    std::memset(reportData, 0, sizeof reportData);
    std::memset(receiveBuffer, 0, sizeof receiveBuffer);
    setStartTag(startTag);
}

void BufDataProce::setStartTag(unsigned char tag)
{
    frameHeader[0] = tag;
    frameHeader[1] = tag;
    frameHeader[2] = tag;
    frameHeader[3] = StartMark;
}

int BufDataProce::headerPayloadLength() const
{
    // The length is stored low byte first: 0x2C at offset 12 and 0x01 at offset 13 mean 300.
    return frameHeader[12] | (frameHeader[13] << 8);
}

void BufDataProce::setHeaderFields(unsigned char direction, unsigned char mode, unsigned char extra,
                                   unsigned char type, unsigned char command, unsigned char sub,
                                   uint16_t payloadLength)
{
    frameHeader[4] = direction;
    frameHeader[5] = mode;
    frameHeader[6] = extra;
    frameHeader[7] = type;
    frameHeader[8] = command;
    frameHeader[9] = sub;
    frameHeader[10] = 0;
    frameHeader[11] = 0;
    frameHeader[12] = static_cast<unsigned char>(payloadLength & 0xFF);
    frameHeader[13] = static_cast<unsigned char>(payloadLength >> 8);
}

unsigned char BufDataProce::checksum(const unsigned char *bytes, int payloadLength)
{
    unsigned char sum = 0;
    // The four start bytes are left out of the sum. With a payload of 8 it covers offsets 4 to 21,
    // the checksum sits at 22 and the end mark at 23, which makes a frame of 24 bytes.
    for (int i = 4; i <= 13 + payloadLength; ++i)
        sum ^= bytes[i];
    return sum;
}

QByteArray BufDataProce::buildFrame(bool lastBlock, int count) const
{
    const int payloadLength = headerPayloadLength();
    const int frameSize = payloadLength + FrameOverhead;
    // With 16 bytes of overhead, the largest payload that passes is 400.
    if (frameSize > FrameBufferSize) {
        qDebug() << "[SEND] refused, frame too long:" << frameSize;
        return {};
    }

    QByteArray built(frameSize, '\0');
    auto *bytes = reinterpret_cast<unsigned char *>(built.data());
    std::memcpy(bytes, frameHeader, HeaderSize);
    // Firmware frames carry image bytes; every other request keeps a zero payload.
    if (FirmwareJob::firmwareMode)
        FirmwareJob::fillPayload(bytes[8], bytes[9], lastBlock, count, bytes + HeaderSize, payloadLength);
    bytes[14 + payloadLength] = checksum(bytes, payloadLength);
    bytes[15 + payloadLength] = EndMark;

    qDebug() << "[SEND]" << byteValues(built) << payloadLength;
    return built;
}

bool BufDataProce::loadFrame(const QByteArray &source, int frameSize)
{
    // A refused frame also discards the one loaded before, so nextReport() then has nothing to
    // hand out.
    if (frameSize < 0 || frameSize > source.size() || frameSize > FrameBufferSize) {
        position = 0;
        length = 0;
        return false;
    }
    std::memcpy(frame, source.constData(), static_cast<size_t>(frameSize));
    length = frameSize;
    position = 0;
    return true;
}

bool BufDataProce::nextReport(unsigned char *outputReport)
{
    if (position >= length)
        return false;
    std::memset(outputReport, 0, ReportDataSize + 1);
    // The last piece may be short and is padded by the zeros set above: a frame of 100 bytes
    // leaves as 64 and then 36 bytes.
    const int count = std::min(ReportDataSize, length - position);
    std::memcpy(outputReport + 1, frame + position, static_cast<size_t>(count));
    position += count;
    return true;
}

bool BufDataProce::takeReport(unsigned char *inputReport)
{
    std::memcpy(reportData, inputReport + 1, ReportDataSize);
    std::memset(inputReport + 1, 0, ReportDataSize);
    return collectFrame(ReportDataSize);
}

// Takes the first n bytes of reportData. Outside a frame it looks for the marker and keeps what
// starts there; inside a frame the whole piece is appended.
bool BufDataProce::collectFrame(int n)
{
    n = std::clamp(n, 0, ReportDataSize);
    int start = 0;
    if (!inFrame) {
        const unsigned char tag = startTag();
        int i = 0;
        for (; i < n; ++i) {
            const unsigned char byte = reportData[i];
            if (byte == tag) {
                // tagCount lives across calls, so a marker split between two reports is still
                // found. 0xEE counts only after exactly three tags in a row.
                ++tagCount;
                continue;
            }
            if (byte == StartMark && tagCount == 3) {
                inFrame = true;
                tagCount = 0;
                break;
            }
            tagCount = 0;
        }
        if (!inFrame)
            return false;
        // Copying starts at the 0xEE itself, so a byte at frame offset k lands at receiveBuffer[k
        // - 3].
        start = i;
    }

    // Bytes beyond what the buffer holds can only follow the end of a frame that fits; a frame
    // announcing more than the buffer holds is refused below, so nothing is lost by clipping.
    const int count = std::min(n - start, ReceiveBufferSize - receiveLength);
    std::memcpy(receiveBuffer + receiveLength, reportData + start, static_cast<size_t>(count));
    std::memset(reportData + start, 0, static_cast<size_t>(n - start));
    receiveLength += count;

    // 13 bytes is the size of a frame without payload, and by then the length bytes at 9 and 10
    // have arrived. A payload of 8 gives an expected length of 21: mark and header at 0 to 10,
    // payload at 11 to 18, checksum at 19, end mark at 20.
    if (receiveLength > 12) {
        expectedLength = receiveBuffer[9] + 256 * receiveBuffer[10] + 13;
        if (expectedLength > ReceiveBufferSize) {
            qDebug() << "[RECV] frame refused, announced length" << expectedLength - 13;
            resetReassembly();
            return false;
        }
        if (receiveLength >= expectedLength)
            return checkFrame();
    }
    return false;
}

bool BufDataProce::checkFrame()
{
    const int e = expectedLength;
    if (e < 13 || e > receiveLength) {
        resetReassembly();
        return false;
    }
    unsigned char sum = 0;
    // This is the same range that checksum() covers on the sending side, moved down by the three
    // tags that are not stored. The 0xEE at index 0 is left out.
    for (int i = 1; i <= e - 3; ++i)
        sum ^= receiveBuffer[i];
    if (receiveBuffer[e - 1] != EndMark || receiveBuffer[e - 2] != sum) {
        resetReassembly();
        return false;
    }

    replyStatus = receiveBuffer[1];
    replyMode = receiveBuffer[2];
    replyExtra = receiveBuffer[3];
    replyType = receiveBuffer[4];
    replyCommand = receiveBuffer[5];
    replySub = receiveBuffer[6];
    replyLength = receiveBuffer[9] + 256 * receiveBuffer[10];
    // This constructor copies the bytes, so the payload stays valid while receiveBuffer collects
    // the next frame.
    payload = QByteArray(reinterpret_cast<const char *>(receiveBuffer + 11), replyLength);

    // Whatever followed the end mark in the same report is dropped with the frame.
    resetReassembly();
    return true;
}

void BufDataProce::resetReassembly()
{
    receiveLength = 0;
    inFrame = false;
    expectedLength = 0;
}
