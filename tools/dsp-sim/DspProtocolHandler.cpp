/*
 * Plays the device side of a framed request and answer protocol carried in 64-byte reports.
 * Incoming data is collected in pending until a whole frame with a matching checksum is there;
 * handleRequest then records the command and either drops the device, stays silent, answers
 * properly or hands over to sendMisbehaving. Proper answers are built by answerPayload and
 * answerFrame and cut into reports by sendAnswer. Two faults repeat themselves through queued
 * actions, and hostCount ends them: it changes with every attach and detach, and a chain started
 * under an older value stops.
 */
#include "DspProtocolHandler.h"

#include "VirtualDsp.h"


namespace {

constexpr unsigned char StartMark = 0xEE;
constexpr unsigned char EndMark = 0xAA;
constexpr unsigned char StatusAnswer = 'S';
constexpr unsigned char StatusRetry = 'R';
// Three tags, start mark, status, mode, extra, type, command, sub, two zero bytes and a two-byte
// length. The payload follows, then checksum and end mark, so the smallest frame has 16 bytes.
constexpr int HeaderSize = 14;
constexpr int DataBytes = 64;
constexpr int VersionField = 11;

// Covers from up to but not including to. Callers start at 4, so the tags and the start mark are
// not part of the checksum.
unsigned char xorOf(const QByteArray &bytes, int from, int to)
{
    unsigned char sum = 0;
    for (int i = from; i < to; ++i)
        sum ^= static_cast<unsigned char>(bytes.at(i));
    return sum;
}

} // namespace

QByteArray DspProtocolConfig::defaultSnBlock()
{
    QByteArray block(64, '\0');
    block[0] = char(0x7C);
    block[1] = char(0xFF);
    // Both texts replace as many bytes as they have, so the block stays at 64. The second starts
    // at offset 48, just past the end of the short 48-byte answer.
    block.replace(8, 12, "ZX2410A00017");
    block.replace(48, 5, "ZORIX");
    return block;
}

DspProtocolHandler::DspProtocolHandler(const DspProtocolConfig &config)
    : config(config)
{
}

void DspProtocolHandler::hostAttached(VirtualDsp &device)
{
    // Half a frame left by the previous host must not be joined to the first bytes of the new one.
    pending.clear();
    ++hostCount;
    if (config.unplugOnAttach)
        device.queueUnplug();
    else if (config.flood)
        sendFlood(device, hostCount);
}

void DspProtocolHandler::hostDetached(VirtualDsp &)
{
    ++hostCount;  // repeating reports of the host that went stop
}

void DspProtocolHandler::sendFlood(VirtualDsp &device, quint64 host)
{
    // A host that has gone or been replaced has moved hostCount on, so the chain ends here without
    // queueing again.
    if (host != hostCount)
        return;
    device.queueInputReport(QByteArray(DataBytes, char(0x5A)));
    // Queues itself again instead of looping, so that the call returns and the device can get on
    // with other work between reports.
    device.queueAction([this, &device, host] { sendFlood(device, host); }, 1);
}

void DspProtocolHandler::sendRetries(VirtualDsp &device, quint64 host)
{
    if (host != hostCount)
        return;
    // Each request answered this way starts its own chain, so several can run side by side until
    // the host changes. The first 'R' goes out at once, without the configured latency.
    device.queueInputReport(answerFrame(config.startTag, StatusRetry, 1, 0x04, 0, {}));
    device.queueAction([this, &device, host] { sendRetries(device, host); }, 50);
}

QList<int> DspProtocolHandler::receivedCommands() const
{
    // commands is also appended to in handleRequest under this mutex; the lock is held while the
    // returned copy is made, so a caller on another thread gets a consistent list.
    std::lock_guard<std::mutex> lock(commandsMutex);
    return commands;
}

QByteArray DspProtocolHandler::answerFrame(unsigned char tag, unsigned char status, unsigned char mode,
                                           unsigned char command, unsigned char sub, const QByteArray &payload,
                                           unsigned char type)
{
    QByteArray frame(3, char(tag));
    frame += char(StartMark);
    frame += char(status);
    frame += char(mode);
    frame += char(0);  // extra
    frame += char(type);
    frame += char(command);
    frame += char(sub);
    frame += QByteArray(2, '\0');
    // Low byte first, as outputReport reads it back. The 32-byte payload of command 0x04 gives
    // 0x20 0x00 and a frame of 14 + 32 + 2 = 48 bytes.
    frame += char(payload.size() & 0xFF);
    frame += char((payload.size() >> 8) & 0xFF);
    frame += payload;
    // Has to come after the payload and before the end mark, because it covers everything from the
    // status byte to the last byte present at this point.
    frame += char(xorOf(frame, 4, frame.size()));
    frame += char(EndMark);
    return frame;
}

void DspProtocolHandler::outputReport(const QByteArray &report, VirtualDsp &device)
{
    // Leaves out byte 0 of the report and takes at most 64 bytes after it. A request longer than
    // one report builds up here over several calls.
    pending += report.mid(1, DataBytes);
    const QByteArray marker = QByteArray(3, char(config.startTag)) + char(StartMark);
    for (;;) {
        const int start = pending.indexOf(marker);
        if (start < 0) {
            // The marker has four bytes, so at most its first three can be waiting at the end;
            // anything earlier cannot belong to one and is dropped.
            pending = pending.right(3);  // a marker may continue in the next report
            return;
        }
        pending.remove(0, start);
        if (pending.size() < HeaderSize)
            return;
        const int length = static_cast<unsigned char>(pending.at(12)) | (static_cast<unsigned char>(pending.at(13)) << 8);
        const int frameSize = length + HeaderSize + 2;
        // Returning keeps pending as it is, now starting at the marker, and the next report is
        // tried from the same place.
        if (pending.size() < frameSize)
            return;
        const QByteArray frame = pending.left(frameSize);
        if (static_cast<unsigned char>(frame.at(frameSize - 1)) != EndMark
            || static_cast<unsigned char>(frame.at(frameSize - 2)) != xorOf(frame, 4, frameSize - 2)) {
            // Drops a single byte and not the whole supposed frame, since the real marker may lie
            // inside it. The loop then goes on with the data already received.
            pending.remove(0, 1);  // not a frame after all; look for the next marker
            continue;
        }
        // The rest of the report is padding.
        pending.clear();
        handleRequest(frame, device);
        return;
    }
}

void DspProtocolHandler::handleRequest(const QByteArray &frame, VirtualDsp &device)
{
    const unsigned char command = static_cast<unsigned char>(frame.at(8));
    const unsigned char sub = static_cast<unsigned char>(frame.at(9));
    {
        std::lock_guard<std::mutex> lock(commandsMutex);
        // Recorded and counted before any fault applies, so requests that go unanswered show up in
        // receivedCommands too.
        commands << command;
    }
    ++requestCount;
    // With unplugAtRequest at 3, requests 1 and 2 are answered and the third unplugs. Attaching a
    // host does not reset the count, so every later request unplugs as well.
    if (config.unplugAtRequest > 0 && requestCount >= config.unplugAtRequest) {
        device.queueUnplug(config.latencyMs);
        return;
    }
    if (config.silent)
        return;

    unsigned char mode = static_cast<unsigned char>(frame.at(5));
    // The mode starts as the one in the request and is echoed back, unless answerPayload replaces
    // it, as it does for 0x12.
    const QByteArray payload = answerPayload(command, &mode);
    if (config.answer != DspProtocolConfig::Answer::Proper) {
        sendMisbehaving(mode, command, sub, payload, device);
        return;
    }
    // The 'R' frame has no payload but repeats mode, command and sub, so it can be matched to the
    // same request.
    if (config.retryFirst)
        sendAnswer(answerFrame(config.startTag, StatusRetry, mode, command, sub, {}), device);
    sendAnswer(answerFrame(config.startTag, StatusAnswer, mode, command, sub, payload), device);
}

QByteArray DspProtocolHandler::answerPayload(unsigned char command, unsigned char *mode) const
{
    switch (command) {
    case 0x04: {
        // The version field, then further system information.
        QByteArray payload = config.version.left(VersionField).leftJustified(VersionField, '\0');
        // Adds the bytes 0x30 to 0x44, making 32 in all. They are not zero, so nothing ends an
        // 11-character version text except the field length.
        for (int i = 0; i < 21; ++i)
            payload += char(0x30 + i);
        return payload;
    }
    case 0x12:
        *mode = static_cast<unsigned char>(config.answerMode);
        // Padding before cutting guarantees 48 or 64 bytes even if the configured block is
        // shorter.
        return config.snBlock.leftJustified(64, '\0').left(config.answerMode == 1 ? 48 : 64);
    default:
        // Unknown commands are still answered, with an empty payload and thus a 16-byte frame.
        return {};
    }
}

void DspProtocolHandler::sendAnswer(const QByteArray &frame, VirtualDsp &device)
{
    // Every report carries 64 data bytes, so a frame continues right after the end of a full
    // report. A split answer is placed so that its middle falls on a report boundary.
    QByteArray stream = config.noise + frame;
    if (config.splitAnswers) {
        // For a 48-byte frame without noise the lead is 64 - 24 = 40 zero bytes: the first report
        // ends with 24 frame bytes and the second carries the other 24. If noise and half the
        // frame already fill a report, nothing is added.
        const int lead = DataBytes - (config.noise.size() + frame.size() / 2);
        if (lead > 0)
            stream.prepend(QByteArray(lead, '\0'));
    }
    // Only the first report carries the latency; the others follow with no delay of their own. The
    // last piece may be shorter than 64 bytes.
    for (int i = 0; i < stream.size(); i += DataBytes)
        device.queueInputReport(stream.mid(i, DataBytes), i == 0 ? config.latencyMs : 0);
}

void DspProtocolHandler::sendMisbehaving(unsigned char mode, unsigned char command, unsigned char sub,
                                         const QByteArray &payload, VirtualDsp &device)
{
    using Answer = DspProtocolConfig::Answer;
    const QByteArray proper = answerFrame(config.startTag, StatusAnswer, mode, command, sub, payload);
    const int latency = config.latencyMs;
    switch (config.answer) {
    case Answer::Proper:
        break;
    case Answer::Garbage:
        // Sends reports filled with 0x5A, 0x5B and 0x5C. None holds a start mark, so the host
        // finds no frame in them.
        for (int i = 0; i < 3; ++i)
            device.queueInputReport(QByteArray(DataBytes, char(0x5A + i)), i == 0 ? latency : 0);
        break;
    case Answer::HugeLength: {
        QByteArray frame = proper.left(HeaderSize);
        // Announces 65535 payload bytes, but only 64 follow, with no checksum or end mark, so the
        // frame never completes.
        frame[12] = char(0xFF);
        frame[13] = char(0xFF);
        sendAnswer(frame + QByteArray(DataBytes, char(0x11)), device);
        break;
    }
    case Answer::LargestLength:
        // Unlike the case above, this frame is complete and its length and checksum are right;
        // only its size is extreme.
        sendAnswer(answerFrame(config.startTag, StatusAnswer, mode, command, sub,
                               payload.leftJustified(LargestPayload, '\0')),
                   device);
        break;
    case Answer::PartialThenSilent:
    case Answer::PartialThenUnplug:
        // Bypasses sendAnswer, so noise and splitting do not apply. Half of a 48-byte frame is 24
        // bytes: the host sees the full header and its length, then waits for the rest.
        device.queueInputReport(proper.left(proper.size() / 2), latency);
        if (config.answer == Answer::PartialThenUnplug)
            device.queueUnplug(50);
        break;
    case Answer::BytePerReport:
        for (int i = 0; i < proper.size(); ++i)
            device.queueInputReport(proper.mid(i, 1), i == 0 ? latency : 0);
        break;
    case Answer::OtherStatus:
        // In this and the next two cases answerFrame computes the checksum over the altered field,
        // so the host can reject the frame only by looking at that field.
        sendAnswer(answerFrame(config.startTag, 'A', mode, command, sub, payload), device);
        break;
    case Answer::OtherType:
        sendAnswer(answerFrame(config.startTag, StatusAnswer, mode, command, sub, payload, 8), device);
        break;
    case Answer::OtherCommand:
        sendAnswer(answerFrame(config.startTag, StatusAnswer, mode, 0x30, sub, payload), device);
        break;
    case Answer::EndlessRetry:
        sendRetries(device, hostCount);
        break;
    }
}
