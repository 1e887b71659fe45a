#pragma once
// Frame buffers of the device link: builds outgoing frames, cuts them into output reports and
// reassembles incoming reports into validated answer frames.

#include <QByteArray>
#include <QList>
#include <QVector>

#include <atomic>
#include <cstdint>

// The start tag detection tries next (first entry of frameStartTagList until it steps on), and
// then the one its device answered. Only the flows read it; every link gets its tag when it is made.
extern std::atomic<unsigned char> p_Frame_Start_Tag;
// Start tags tried in turn when a device does not answer.
extern const QVector<unsigned char> frameStartTagList;

class BufDataProce
{
public:
    // Frame layout.
    static constexpr int HeaderSize = 14;        // start tag x3, 0xEE, offsets 4..13
    static constexpr int FrameOverhead = 16;     // header + checksum + end mark
    static constexpr unsigned char StartMark = 0xEE;
    static constexpr unsigned char EndMark = 0xAA;
    static constexpr unsigned char ReadRequest = 0xA2;
    static constexpr unsigned char WriteRequest = 0xA1;
    static constexpr unsigned char StatusAnswer = 0x53;  // 'S'
    static constexpr unsigned char StatusRetry = 0x52;   // 'R'

    // Buffer sizes.
    static constexpr int FrameBufferSize = 416;  // outgoing frame
    static constexpr int ReceiveBufferSize = 400;  // incoming frame from its 0xEE mark
    static constexpr int ReportDataSize = 64;    // data bytes of one 65-byte report

    // Header of this buffer's requests: offsets 0..3 hold the start bytes of its link (three copies
    // of the start tag and 0xEE), offsets 4..13 are written just before a frame is built.
    unsigned char frameHeader[HeaderSize];

    // Header of the last valid answer frame this buffer reassembled.
    unsigned char replyStatus = 0;
    unsigned char replyMode = 0;
    unsigned char replyExtra = 0;
    unsigned char replyType = 0;
    unsigned char replyCommand = 0;
    unsigned char replySub = 0;
    int replyLength = 0;

    // Requests start with startTag, and only answers that start with it are reassembled.
    explicit BufDataProce(unsigned char startTag = 0x7C);

    // Frame bytes as numbers, the form frame dumps take in the debug lines.
    static QList<int> byteValues(const QByteArray &bytes);

    // Writes frameHeader offsets 0..3 for this tag; answers are then looked for by it too.
    void setStartTag(unsigned char tag);
    unsigned char startTag() const { return frameHeader[0]; }

    // Payload length L stored in frameHeader offsets 12..13.
    int headerPayloadLength() const;
    // Sets the request fields of frameHeader (offsets 4..13).
    void setHeaderFields(unsigned char direction, unsigned char mode, unsigned char extra,
                                unsigned char type, unsigned char command, unsigned char sub,
                                uint16_t payloadLength);
    // XOR of frame bytes 4 .. 13+L.
    static unsigned char checksum(const unsigned char *frame, int payloadLength);

    // Builds one frame from frameHeader; empty when it would not fit the frame buffer.
    // lastBlock and count only matter for firmware frames.
    QByteArray buildFrame(bool lastBlock, int count) const;

    // Outgoing side: holds one frame and hands it out 64 bytes at a time.
    bool loadFrame(const QByteArray &frame, int length);
    bool loadFrame(const QByteArray &frame) { return loadFrame(frame, frame.size()); }
    // Fills the 65-byte report (byte 0 = report id 0) with the next piece; false when exhausted.
    bool nextReport(unsigned char *outputReport);
    int frameLength() const { return length; }

    // Incoming side: takes data bytes 1..64 of a 65-byte input report (zeroing them there) and
    // collects them; true when a valid frame is complete (answer header and payload stored).
    bool takeReport(unsigned char *inputReport);
    bool collectFrame(int n);
    bool checkFrame();
    // Forgets a frame being collected; the tag count of the marker search carries on.
    void resetReassembly();

    // Payload of the last valid answer frame.
    const QByteArray &answerPayload() const { return payload; }
    bool collecting() const { return inFrame; }
    int collectedLength() const { return receiveLength; }

private:
    // Outgoing frame.
    unsigned char frame[FrameBufferSize];
    int position = 0;
    int length = 0;

    // Reassembly.
    unsigned char reportData[ReportDataSize];
    unsigned char receiveBuffer[ReceiveBufferSize];
    int receiveLength = 0;
    bool inFrame = false;
    int tagCount = 0;
    int expectedLength = 0;
    QByteArray payload;
};
