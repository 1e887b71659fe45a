/*
 * Plays the device's side of an update: it judges and records the host's frames and answers
 * through delayed actions on the device. The first burst report switches to update mode. From then
 * on outputReport checks the framing, handleFirmwareFrame checks shape, order and timing and
 * records the payload, and answer queues the reply with any restart or completion. Outside update
 * mode, and for read requests, the protocol handler does the work. The resulting record can be
 * checked by itself or against a firmware file; its changes are made under the mutex because
 * record() copies it.
 */
#include "DspFirmwareUpdateHandler.h"

#include "VirtualDsp.h"

#include <algorithm>
#include <array>

namespace {

constexpr unsigned char StartMark = 0xEE;
constexpr unsigned char EndMark = 0xAA;
constexpr unsigned char StatusAnswer = 'S';
constexpr unsigned char StatusRetry = 'R';
constexpr unsigned char WriteRequest = 0xA1;
constexpr unsigned char ForeignType = 8;
constexpr int HeaderSize = 14;
// The largest frame fits exactly: 14 header bytes, 48 of payload, the checksum and the end mark.
constexpr int DataBytes = 64;
constexpr int BlockSize = 48;
// The other 4 bytes of a 48-byte block hold the address.
constexpr int DspBlockData = 44;
// This is 262139 bytes, or 5957 x 44 + 31.
constexpr int DspImageSize = 0x3FFFF - 4;
constexpr int DspFullBlocks = DspImageSize / DspBlockData;   // 5957 addressed blocks
constexpr int DspLastBlock = DspImageSize % DspBlockData;    // then 31 bytes

// Covers from up to, but not including, to; an empty range gives 0.
unsigned char xorOf(const QByteArray &bytes, int from, int to)
{
    unsigned char sum = 0;
    for (int i = from; i < to; ++i)
        sum ^= static_cast<unsigned char>(bytes.at(i));
    return sum;
}

// The checksum of an image; frames use the plain XOR without the start value. The bytes 01 02 give
// 0x12 ^ 0x03 = 0x11, and no data gives 0x12.
unsigned char seededChecksum(const QByteArray &data)
{
    return static_cast<unsigned char>(0x12 ^ xorOf(data, 0, data.size()));
}

QString hexByte(int value)
{
    // The mask undoes sign extension when a plain char is passed, so 0x9C held as -100 still
    // prints as 0x9C.
    return QStringLiteral("0x") + QString::number(value & 0xFF, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}

// What a firmware file asks to be written, as the device must receive it.
struct FileImages
{
    int mask = 0;
    DspFirmwareRecord::Image mcu;
    DspFirmwareRecord::Image panel;
    DspFirmwareRecord::Image a2b;
    QByteArray dsp;
};

// Header, blocks with the last one padded by 0xFF to a whole block, and checksum of a section.
DspFirmwareRecord::Image blockImage(const QByteArray &section)
{
    DspFirmwareRecord::Image image;
    // A section shorter than four bytes has its header filled up with zeros and leaves no data.
    image.header = section.left(4).leftJustified(4, '\0');
    image.data = section.mid(4);
    const int rest = image.data.size() % BlockSize;
    // 100 data bytes leave a rest of 4 and get 44 bytes of padding, 144 in all. Empty data becomes
    // one whole block of padding, while data that ends on a block edge gets none.
    if (image.data.isEmpty() || rest != 0)
        image.data += QByteArray(BlockSize - rest, char(0xFF));
    // Taken from the section because the padding in image.data must not count.
    image.checksum = seededChecksum(section.mid(4));
    return image;
}

// Sections start at the first occurrence of their tag and run to the next occurrence of any tag.
FileImages imagesOf(const QByteArray &file)
{
    static const std::array<const char *, 7> tags{"WDSP", "WMCU", "WPAN", "DDSP", "DMCU", "DPAN", "WA2B"};
    FileImages images;
    for (const char *tag : tags) {
        const int at = file.indexOf(tag);
        if (at < 0)
            continue;
        const int start = at + 4;
        int end = file.size();
        for (const char *other : tags) {
            // The search starts behind the tag, so a second copy of the same tag ends the section
            // too.
            const int next = file.indexOf(other, start);
            if (next >= 0)
                end = std::min(end, next);
        }
        const QByteArray section = file.mid(start, end - start);
        // A tag directly followed by another tag or by the end of the file counts as absent and
        // sets no mask bit.
        if (section.isEmpty())
            continue;
        // Without its first letter, WMCU and DMCU are the same target; if both have a section, the
        // one later in tags replaces the other.
        const QByteArray target = QByteArray(tag).mid(1);
        if (target == "DSP") {
            // The section's bounds do not apply here: the image runs from file offset 4 for 262139
            // bytes, or to the end of a shorter file.
            images.dsp = file.mid(4, DspImageSize);
            images.mask |= DspFirmwareSequence::MaskDsp;
        } else if (target == "MCU") {
            images.mcu = blockImage(section);
            images.mask |= DspFirmwareSequence::MaskMcu;
        } else if (target == "PAN") {
            images.panel = blockImage(section);
            images.mask |= DspFirmwareSequence::MaskPanel;
        } else {
            images.a2b = blockImage(section);
            images.mask |= DspFirmwareSequence::MaskA2b;
        }
    }
    return images;
}

// Where two byte strings first differ, as text for an error.
QString firstDifference(const QByteArray &received, const QByteArray &expected)
{
    // Sizes are settled first so that the loop can index both strings; an empty result means they
    // are equal.
    if (received.size() != expected.size())
        return QStringLiteral("%1 bytes, the file gives %2").arg(received.size()).arg(expected.size());
    for (int i = 0; i < received.size(); ++i)
        if (received.at(i) != expected.at(i))
            return QStringLiteral("byte %1 is %2, the file gives %3")
                .arg(i)
                .arg(hexByte(static_cast<unsigned char>(received.at(i))), hexByte(static_cast<unsigned char>(expected.at(i))));
    return {};
}

} // namespace

bool DspFirmwareRecord::checksumMatches(const Image &image, int checksum)
{
    if (checksum < 0)
        return false;
    // The last block is padded with 0xFF; the device cannot know how much of it is padding, so any
    // cut inside the padding that matches is accepted.
    int padding = 0;
    // Stops after one block, the most padding blockImage can add. Data bytes of 0xFF at the very
    // end are counted as well.
    while (padding < BlockSize && padding < image.data.size()
           && static_cast<unsigned char>(image.data.at(image.data.size() - 1 - padding)) == 0xFF)
        ++padding;
    // Two 0xFF bytes cancel out in the XOR, so the cuts give at most two different values, one for
    // even and one for odd cuts.
    for (int cut = 0; cut <= padding; ++cut)
        if (seededChecksum(image.data.left(image.data.size() - cut)) == checksum)
            return true;
    return false;
}

// Works without the file, so it finds contradictions inside the record but not a target that was
// left out.
QStringList DspFirmwareRecord::verify() const
{
    QStringList found = errors;
    const auto check = [&found](const char *name, const Image &image) {
        // An image without header and data counts as not written, which is no fault here.
        if (image.header.isEmpty() && image.data.isEmpty())
            return;
        if (image.header.size() != 4)
            found << QStringLiteral("%1 header of %2 bytes").arg(QLatin1String(name)).arg(image.header.size());
        if (image.data.size() % BlockSize != 0)
            found << QStringLiteral("%1 data not in whole blocks").arg(QLatin1String(name));
        if (!checksumMatches(image, image.checksum))
            found << QStringLiteral("%1 checksum %2 does not match").arg(QLatin1String(name)).arg(image.checksum);
    };
    check("MCU", mcu);
    check("panel", panel);
    check("A2B", a2b);
    // An image that broke off between blocks is caught here.
    if (!dsp.isEmpty() && dsp.size() != DspImageSize)
        found << QStringLiteral("DSP image of %1 bytes").arg(dsp.size());
    return found;
}

// With the file at hand the true data length is known, so padding and checksum must match exactly,
// without the tolerance of checksumMatches.
QStringList DspFirmwareRecord::verifyAgainst(const QByteArray &firmwareFile) const
{
    QStringList found = errors;
    const FileImages file = imagesOf(firmwareFile);
    const auto compare = [&found](const char *name, const Image &image, const Image &expected, bool inFile) {
        const QString target = QLatin1String(name);
        // A checksum alone is enough to count as written, so a stray 0x33 for a target the file
        // lacks is found.
        const bool written = !image.header.isEmpty() || !image.data.isEmpty() || image.checksum >= 0;
        if (!inFile) {
            if (written)
                found << QStringLiteral("%1 image written, the file holds none").arg(target);
            return;
        }
        if (!written) {
            found << QStringLiteral("%1 image of the file not written").arg(target);
            return;
        }
        if (image.header != expected.header)
            found << QStringLiteral("%1 header %2, the file gives %3")
                         .arg(target, QString::fromLatin1(image.header.toHex(' ')), QString::fromLatin1(expected.header.toHex(' ')));
        const QString difference = firstDifference(image.data, expected.data);
        if (!difference.isEmpty())
            found << QStringLiteral("%1 data with its padding: %2").arg(target, difference);
        if (image.checksum != expected.checksum)
            found << QStringLiteral("%1 checksum %2, the file gives %3")
                         .arg(target, image.checksum < 0 ? QStringLiteral("missing") : hexByte(image.checksum),
                              hexByte(expected.checksum));
    };
    compare("MCU", mcu, file.mcu, file.mask & DspFirmwareSequence::MaskMcu);
    compare("panel", panel, file.panel, file.mask & DspFirmwareSequence::MaskPanel);
    compare("A2B", a2b, file.a2b, file.mask & DspFirmwareSequence::MaskA2b);
    if (file.mask & DspFirmwareSequence::MaskDsp) {
        const QString difference = firstDifference(dsp, file.dsp);
        if (dsp.isEmpty())
            found << QStringLiteral("DSP image of the file not written");
        else if (!difference.isEmpty())
            found << QStringLiteral("DSP image: %1").arg(difference);
    } else if (!dsp.isEmpty()) {
        found << QStringLiteral("DSP image written, the file holds none");
    }
    // Each recorded 0x36 is compared, and it must name exactly the targets found in the file; bits
    // outside MaskTargets are ignored.
    for (int mask : enterMasks)
        if ((mask & DspFirmwareSequence::MaskTargets) != file.mask)
            found << QStringLiteral("0x36 names the targets %1, the file holds %2").arg(hexByte(mask), hexByte(file.mask));
    return found;
}

DspFirmwareUpdateHandler::DspFirmwareUpdateHandler(const DspFirmwareUpdateConfig &config)
    : config(config)
    , protocol(std::make_shared<DspProtocolHandler>(config.normal))
    , updateMode(config.startInUpdateMode)
    , version(config.normal.version)
{
    // Burst and pause times are differences of elapsed(), which needs a started timer.
    clock.start();
}

bool DspFirmwareUpdateHandler::isBurst(const QByteArray &report)
{
    if (report.size() < DataBytes + 1)
        return false;
    // Byte 0 of the report is not examined. The 64 after it must alternate from 0x43 to 0x11, and
    // one deviation makes it an ordinary report.
    for (int i = 1; i <= DataBytes; ++i)
        if (static_cast<unsigned char>(report.at(i)) != ((i % 2) ? 0x43 : 0x11))
            return false;
    return true;
}

void DspFirmwareUpdateHandler::hostAttached(VirtualDsp &device)
{
    // A changed number tells a queued completion that the host it was meant for is no longer the
    // same connection.
    ++hostGeneration;
    protocol->hostAttached(device);
}

void DspFirmwareUpdateHandler::hostDetached(VirtualDsp &device)
{
    ++hostGeneration;
    protocol->hostDetached(device);
}

DspFirmwareRecord DspFirmwareUpdateHandler::record() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The copy is made under the lock, so the caller can read it while the device works on.
    return rec;
}

QByteArray DspFirmwareUpdateHandler::currentVersion() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return version;
}

// For callers that do not hold the mutex. Code that holds it must call noteError directly, as a
// std::mutex cannot be locked twice by one thread.
void DspFirmwareUpdateHandler::addError(const QString &error)
{
    std::lock_guard<std::mutex> lock(mutex);
    noteError(error);
}

void DspFirmwareUpdateHandler::noteError(const QString &error)
{
    // Also on standard error, for a device that runs on its own.
    qWarning("virtual DSP: %s", qPrintable(error));
    rec.errors << error;
}

void DspFirmwareUpdateHandler::later(VirtualDsp &device, int delayMs,
                                     std::function<void(DspFirmwareUpdateHandler &)> action)
{
    // The weak pointer keeps a queued action from prolonging the handler's life; if the handler is
    // gone by then, nothing runs.
    const std::weak_ptr<DspFirmwareUpdateHandler> self = weak_from_this();
    device.queueAction([self, action = std::move(action)] {
        if (const auto handler = self.lock())
            action(*handler);
    }, delayMs);
}

void DspFirmwareUpdateHandler::outputReport(const QByteArray &report, VirtualDsp &device)
{
    if (isBurst(report)) {
        takeBurstReport();
        return;
    }
    // Any other report ends the burst, so the next burst report opens a new attempt.
    inBurst = false;
    const QByteArray data = report.mid(1, DataBytes);
    const QByteArray marker = QByteArray(3, char(config.normal.startTag)) + char(StartMark);
    if (!updateMode) {
        // The frame is noted as an error but still passed on, and the protocol handler decides
        // what to do with it.
        if (data.startsWith(marker) && data.size() > 8 && static_cast<unsigned char>(data.at(4)) == WriteRequest
            && DspFirmwareSequence::payloadLength(static_cast<unsigned char>(data.at(8))) >= 0)
            addError(QStringLiteral("firmware frame %1 outside update mode").arg(hexByte(data.at(8))));
        protocol->outputReport(report, device);
        return;
    }

    // A firmware frame always starts at the first data byte and fits one report.
    // The update mode still answers the identification's read requests.
    if (data.size() > 4 && static_cast<unsigned char>(data.at(4)) == 0xA2) {
        protocol->outputReport(report, device);
        return;
    }
    if (!data.startsWith(marker)) {
        addError(QStringLiteral("report without a frame start"));
        return;
    }
    const int length = static_cast<unsigned char>(data.at(12)) | (static_cast<unsigned char>(data.at(13)) << 8);
    // A length of 48 gives 64 and just fits, while 49 is refused. The size test below comes first
    // so that the end mark is not looked up beyond 64 bytes.
    const int frameSize = length + HeaderSize + 2;
    if (frameSize > DataBytes || static_cast<unsigned char>(data.at(frameSize - 1)) != EndMark
        || static_cast<unsigned char>(data.at(frameSize - 2)) != xorOf(data, 4, frameSize - 2)) {
        // The frame is dropped here, neither counted nor answered.
        addError(QStringLiteral("malformed firmware frame"));
        return;
    }
    // Cut to its real size, because handleFirmwareFrame works out the payload length from it.
    handleFirmwareFrame(data.left(frameSize), device);
}

void DspFirmwareUpdateHandler::takeBurstReport()
{
    const qint64 now = clock.elapsed();
    std::lock_guard<std::mutex> lock(mutex);
    if (!inBurst) {
        if (!rec.commands.isEmpty()) {
            // A new attempt after an update that broke off: the images start again.
            const DspFirmwareRecord earlier = rec;
            // Images, commands and masks are dropped so that a second try does not append to
            // half-written data; the totals and errors copied back run on over all attempts.
            rec = DspFirmwareRecord();
            rec.burstReports = earlier.burstReports;
            rec.restarts = earlier.restarts;
            rec.errors = earlier.errors;
            rec.attempts = earlier.attempts;
            rec.restartPausesMs = earlier.restartPausesMs;
            dspBlocks = 0;
        }
        ++rec.attempts;
        burstStartMs = now;
        sequence = DspFirmwareSequence();
        // frameCount is not reset with it, so a fault set for frame n strikes once and not in each
        // attempt.
        attemptFrames = 0;
        restartSinceMs = -1;
    }
    inBurst = true;
    ++rec.burstReports;
    // Measured from the first to the latest burst report, so a single report gives 0 ms.
    rec.burstMs = now - burstStartMs;
    // One matching report is enough to enter; checkTiming judges the length of the burst later.
    updateMode = true;
}

void DspFirmwareUpdateHandler::checkTiming(unsigned char command)
{
    const qint64 now = clock.elapsed();
    std::lock_guard<std::mutex> lock(mutex);
    // The caller has already raised attemptFrames, so 1 is the first frame after the burst. If
    // 1000 ms were required with a tolerance of 50, 950 would pass and 949 would be noted.
    if (attemptFrames == 1 && rec.burstMs < config.requiredBurstMs - config.timingToleranceMs)
        noteError(QStringLiteral("update-mode burst of %1 ms, expected %2 ms").arg(rec.burstMs).arg(config.requiredBurstMs));
    if (restartSinceMs < 0)
        return;
    const qint64 pause = now - restartSinceMs;
    // Cleared so that just the first frame after an enter-update measures the pause.
    restartSinceMs = -1;
    rec.restartPausesMs << pause;
    if (pause < config.requiredRestartPauseMs - config.timingToleranceMs)
        noteError(QStringLiteral("frame %1 (%2) %3 ms after the restart on 0x36, expected %4 ms")
                      .arg(frameCount)
                      .arg(hexByte(command))
                      .arg(pause)
                      .arg(config.requiredRestartPauseMs));
}

void DspFirmwareUpdateHandler::handleFirmwareFrame(const QByteArray &frame, VirtualDsp &device)
{
    const unsigned char command = static_cast<unsigned char>(frame.at(8));
    const unsigned char sub = static_cast<unsigned char>(frame.at(9));
    const int length = frame.size() - HeaderSize - 2;
    const QByteArray payload = frame.mid(HeaderSize, length);
    ++frameCount;
    ++attemptFrames;
    // Has to come before restartSinceMs is set again below, or a second 0x36 would measure a pause
    // of about 0.
    checkTiming(command);
    QStringList faults = DspFirmwareSequence::checkFrame(frame);
    // take adds order faults to the shape faults; neither kind keeps the frame from being recorded
    // and answered.
    const DspFirmwareSequence::Target target = sequence.take(command, sub, payload, &faults);
    for (const QString &fault : faults)
        addError(QStringLiteral("frame %1: %2").arg(frameCount).arg(fault));
    // Recorded before any fault is played, so a frame left unanswered is kept too, and a data
    // block the host sends again is appended twice.
    recordFrame(command, sub, target, payload);
    // The pause after an enter-update frame counts from its answer; without one, from now.
    if (command == 0x36)
        restartSinceMs = clock.elapsed();

    // If several of these name the same frame, unplugging wins over the restart, and the restart
    // over silence.
    if (frameCount == config.unplugAtFrame) {
        device.queueUnplug(config.roundTripMs);
        return;
    }
    // updateMode is left as it is, so the device comes back still expecting firmware frames.
    if (frameCount == config.restartUnansweredAtFrame) {
        std::lock_guard<std::mutex> lock(mutex);
        ++rec.restarts;
        device.queueRestart(0, config.restartOffMs);
        return;
    }
    if (frameCount == config.silentAtFrame)
        return;
    answer(command, sub, sequence.lastFrameCompletes(), device);
}

void DspFirmwareUpdateHandler::answer(unsigned char command, unsigned char sub, bool completes, VirtualDsp &device)
{
    const unsigned char tag = config.normal.startTag;
    int at = command == 0x3A ? config.eraseMs : config.roundTripMs;
    if (frameCount == config.foreignReportAtFrame)
        device.queueInputReport(DspProtocolHandler::answerFrame(tag, StatusAnswer, 1, command, sub, {}, ForeignType), at);
    if (frameCount == config.retryAnswersAtFrame) {
        // Each 'R' pushes the final answer back: with a delay of 10, a gap of 5 and two retries
        // they go out at 10 and 15, the answer at 20.
        for (int i = 0; i < config.retryAnswers; ++i) {
            device.queueInputReport(DspProtocolHandler::answerFrame(tag, StatusRetry, 1, command, sub, {}), at);
            at += config.retryGapMs;
        }
    }

    const bool wrongCommand = frameCount == config.wrongCommandAtFrame;
    // Flipping the lowest bit gives a neighbouring command, so 0x32 is answered as 0x33.
    QByteArray reply = DspProtocolHandler::answerFrame(tag, StatusAnswer, 1, wrongCommand ? command ^ 0x01 : command, sub, {});
    // A faulty answer stands for a device that did not take the frame: it stays where it is.
    if (wrongCommand || frameCount == config.badChecksumAtFrame) {
        if (!wrongCommand)
            reply[reply.size() - 2] = char(reply.at(reply.size() - 2) ^ 0x5A);
        device.queueInputReport(reply, at);
        return;
    }

    if (completes) {
        // Complete only with the 'S' answer on its way to the host that sent the frame.
        const quint64 host = hostGeneration;
        later(device, at, [host, &device](DspFirmwareUpdateHandler &handler) {
            // If a host detached or attached while the answer was due, the numbers differ and the
            // device stays in update mode.
            if (handler.hostGeneration == host)
                handler.complete(device);
        });
    }
    device.queueInputReport(reply, at);
    if (command == 0x36) {
        // Moves the start of the pause, first set in handleFirmwareFrame, to the time of the
        // answer.
        later(device, at, [](DspFirmwareUpdateHandler &handler) { handler.restartSinceMs = handler.clock.elapsed(); });
        std::lock_guard<std::mutex> lock(mutex);
        ++rec.restarts;
        // Counted from the answer, so the reply goes out before the device drops off: an answer at
        // 10 with a delay of 100 restarts at 110.
        device.queueRestart(at + config.restartDelayMs, config.restartOffMs);
    }
}

void DspFirmwareUpdateHandler::complete(VirtualDsp &device)
{
    // The update is complete: the device starts its new firmware and leaves update mode.
    std::lock_guard<std::mutex> lock(mutex);
    rec.completed = true;
    updateMode = false;
    // Only a copy gets the new version; config.normal stays unchanged and still supplies the start
    // tag.
    DspProtocolConfig next = config.normal;
    next.version = config.newVersion;
    version = config.newVersion;
    protocol = std::make_shared<DspProtocolHandler>(next);
    ++rec.restarts;
    device.queueRestart(config.restartDelayMs, config.restartOffMs);
}

void DspFirmwareUpdateHandler::recordFrame(unsigned char command, unsigned char sub, DspFirmwareSequence::Target target,
                                           const QByteArray &payload)
{
    std::lock_guard<std::mutex> lock(mutex);
    rec.commands << command;
    rec.subs << sub;
    // Used by 0x31 to 0x33. Any sub-command other than 0x10 lands in the panel image, and
    // checkFrame has already faulted the ones that are not 0x04.
    DspFirmwareRecord::Image &image = sub == 0x10 ? rec.a2b : rec.panel;
    switch (command) {
    case 0x36:
        rec.enterMasks << (payload.isEmpty() ? -1 : static_cast<unsigned char>(payload.at(0)));
        break;
    case 0x31:
        image.header = payload.left(4);
        break;
    case 0x32:
        // Padding is stored with the data, since nothing in the frame tells where it begins.
        image.data += payload.left(BlockSize);
        break;
    case 0x33:
        image.checksum = payload.isEmpty() ? -1 : static_cast<unsigned char>(payload.at(0));
        break;
    case 0x37:
        rec.mcu.header = payload.left(4);
        break;
    case 0x38:
        rec.mcu.data += payload.left(BlockSize);
        break;
    case 0x39:
        // Only the MCU sequence's 0x39 carries a checksum; the others end an update.
        if (target == DspFirmwareSequence::Target::Mcu)
            rec.mcu.checksum = payload.isEmpty() ? -1 : static_cast<unsigned char>(payload.at(0));
        break;
    case 0x3A:
        ++rec.erases;
        break;
    case 0x3B: {
        if (payload.size() < BlockSize)
            break; // reported with the frame's length
        if (dspBlocks < DspFullBlocks) {
            const quint32 address = quint32(static_cast<unsigned char>(payload.at(0)))
                                    | quint32(static_cast<unsigned char>(payload.at(1))) << 8
                                    | quint32(static_cast<unsigned char>(payload.at(2))) << 16
                                    | quint32(static_cast<unsigned char>(payload.at(3))) << 24;
            // The address must equal the bytes stored so far: the third block belongs at 88, sent
            // as 58 00 00 00. noteError is used because the mutex is already held.
            if (address != quint32(rec.dsp.size()))
                noteError(QStringLiteral("DSP block at %1, expected %2").arg(address).arg(rec.dsp.size()));
            rec.dsp += payload.mid(4, DspBlockData);
        } else if (dspBlocks == DspFullBlocks) {
            // The last block has no address: its 31 data bytes start at payload byte 0, and the 17
            // after them must be zero.
            rec.dsp += payload.left(DspLastBlock);
            if (std::any_of(payload.begin() + DspLastBlock, payload.end(), [](char b) { return b != 0; }))
                noteError(QStringLiteral("last DSP block not zero padded"));
        } else {
            noteError(QStringLiteral("DSP block beyond the image"));
        }
        ++dspBlocks;
        break;
    }
    default:
        break; // reported as no firmware command
    }
}
