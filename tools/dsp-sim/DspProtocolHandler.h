#pragma once
// The device side of the framed report protocol: reassembles the host's request frames and
// answers the identification commands (0x04 version, 0x12 serial block) in configurable ways.

#include "VirtualDspHandler.h"

#include <QByteArray>
#include <QList>

#include <mutex>

// How one simulated device answers.
struct DspProtocolConfig
{
    // What goes back for each request, in place of the proper answer frame.
    enum class Answer {
        Proper,
        Garbage,          // reports of bytes without any start tag
        HugeLength,       // a frame announcing 0xFFFF payload bytes, then nothing more
        LargestLength,    // the proper answer padded to the longest payload a host buffer takes (387)
        PartialThenSilent,  // the first half of the frame, then nothing
        PartialThenUnplug,  // the first half of the frame, then the device goes
        BytePerReport,    // the frame one byte per report
        OtherStatus,      // a valid frame with status 'A'
        OtherType,        // a valid frame of type 8
        OtherCommand,     // a valid frame answering command 0x30
        EndlessRetry,     // 'R' answers, one every 50 ms, for ever
    };

    unsigned char startTag = 0x7C;  // the only start tag the device answers to
    QByteArray version = QByteArrayLiteral("DSP48A1V203");  // at most 11 bytes; shorter ones are zero padded
    QByteArray snBlock = defaultSnBlock();                   // 64 bytes
    int answerMode = 2;       // offset 5 of the serial answer: 1 sends 48 bytes, 2 sends 64
    int latencyMs = 0;        // delay before every answer
    QByteArray noise;         // bytes sent in front of every answer frame
    bool splitAnswers = false;  // every answer frame spread over two reports
    bool retryFirst = false;    // an 'R' answer before the real one
    bool silent = false;        // reads the requests, never answers
    int unplugAtRequest = 0;    // unplugs on receiving this request (1 = first), 0 = never
    Answer answer = Answer::Proper;
    bool unplugOnAttach = false;  // goes right after sending the open byte
    bool flood = false;           // sends unsolicited reports without pause while a host holds it

    static QByteArray defaultSnBlock();
};

class DspProtocolHandler : public VirtualDspHandler
{
public:
    explicit DspProtocolHandler(const DspProtocolConfig &config = {});

    void hostAttached(VirtualDsp &device) override;
    void outputReport(const QByteArray &report, VirtualDsp &device) override;
    void hostDetached(VirtualDsp &device) override;

    // Commands of every valid request frame received so far, in order (any thread).
    QList<int> receivedCommands() const;
    // Frames in the device's answer format (start tag x3, 0xEE, header, payload, XOR, 0xAA).
    static QByteArray answerFrame(unsigned char tag, unsigned char status, unsigned char mode,
                                  unsigned char command, unsigned char sub, const QByteArray &payload,
                                  unsigned char type = 9);
    // The longest payload whose frame a host's 400-byte receive buffer takes.
    static constexpr int LargestPayload = 387;

private:
    void handleRequest(const QByteArray &frame, VirtualDsp &device);
    void sendAnswer(const QByteArray &frame, VirtualDsp &device);
    void sendMisbehaving(unsigned char mode, unsigned char command, unsigned char sub, const QByteArray &payload,
                         VirtualDsp &device);
    void sendRetries(VirtualDsp &device, quint64 host);
    void sendFlood(VirtualDsp &device, quint64 host);
    QByteArray answerPayload(unsigned char command, unsigned char *mode) const;

    const DspProtocolConfig config;
    QByteArray pending;  // host bytes not yet forming a whole request
    int requestCount = 0;
    quint64 hostCount = 0;  // device thread only: which host the repeating reports are for
    mutable std::mutex commandsMutex;
    QList<int> commands;
};
