#include "DspFirmwareUpdateHandler.h"

#include "VirtualDsp.h"

#include <algorithm>

namespace {

constexpr unsigned char StartMark = 0xEE;
constexpr unsigned char EndMark = 0xAA;
constexpr unsigned char StatusAnswer = 'S';
constexpr int HeaderSize = 14;
constexpr int DataBytes = 64;
constexpr int BlockSize = 48;
constexpr int DspBlockData = 44;
constexpr int DspImageSize = 0x3FFFF - 4;
constexpr int DspFullBlocks = DspImageSize / DspBlockData;   // 5957 addressed blocks
constexpr int DspLastBlock = DspImageSize % DspBlockData;    // then 31 bytes

unsigned char xorOf(const QByteArray &bytes, int from, int to)
{
    unsigned char sum = 0;
    for (int i = from; i < to; ++i)
        sum ^= static_cast<unsigned char>(bytes.at(i));
    return sum;
}

unsigned char seededChecksum(const QByteArray &data)
{
    return static_cast<unsigned char>(0x12 ^ xorOf(data, 0, data.size()));
}

} // namespace

bool DspFirmwareRecord::checksumMatches(const Image &image, int checksum)
{
    if (checksum < 0)
        return false;
    // The last block is padded with 0xFF; the device cannot know how much of it is padding, so any
    // cut inside the padding that matches is accepted.
    int padding = 0;
    while (padding < BlockSize && padding < image.data.size()
           && static_cast<unsigned char>(image.data.at(image.data.size() - 1 - padding)) == 0xFF)
        ++padding;
    for (int cut = 0; cut <= padding; ++cut)
        if (seededChecksum(image.data.left(image.data.size() - cut)) == checksum)
            return true;
    return false;
}

QStringList DspFirmwareRecord::verify() const
{
    QStringList found = errors;
    const auto check = [&found](const char *name, const Image &image) {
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
    if (!dsp.isEmpty() && dsp.size() != DspImageSize)
        found << QStringLiteral("DSP image of %1 bytes").arg(dsp.size());
    return found;
}

DspFirmwareUpdateHandler::DspFirmwareUpdateHandler(const DspFirmwareUpdateConfig &config)
    : config(config)
    , protocol(std::make_shared<DspProtocolHandler>(config.normal))
    , version(config.normal.version)
{
}

bool DspFirmwareUpdateHandler::isBurst(const QByteArray &report)
{
    if (report.size() < DataBytes + 1)
        return false;
    for (int i = 1; i <= DataBytes; ++i)
        if (static_cast<unsigned char>(report.at(i)) != ((i % 2) ? 0x43 : 0x11))
            return false;
    return true;
}

void DspFirmwareUpdateHandler::hostAttached(VirtualDsp &device)
{
    protocol->hostAttached(device);
}

void DspFirmwareUpdateHandler::hostDetached(VirtualDsp &device)
{
    protocol->hostDetached(device);
}

DspFirmwareRecord DspFirmwareUpdateHandler::record() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return rec;
}

QByteArray DspFirmwareUpdateHandler::currentVersion() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return version;
}

void DspFirmwareUpdateHandler::outputReport(const QByteArray &report, VirtualDsp &device)
{
    if (isBurst(report)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!rec.commands.isEmpty() && !inBurst) {
            // A new attempt after an update that broke off: the images start again.
            const DspFirmwareRecord earlier = rec;
            rec = DspFirmwareRecord();
            rec.burstReports = earlier.burstReports;
            rec.restarts = earlier.restarts;
            rec.errors = earlier.errors;
            rec.attempts = earlier.attempts;
            dspBlocks = 0;
        }
        if (!inBurst)
            ++rec.attempts;
        inBurst = true;
        ++rec.burstReports;
        updateMode = true;
        return;
    }
    inBurst = false;
    if (!updateMode) {
        protocol->outputReport(report, device);
        return;
    }

    // A firmware frame always starts at the first data byte and fits one report.
    const QByteArray data = report.mid(1, DataBytes);
    // The update mode still answers the identification's read requests.
    if (data.size() > 4 && static_cast<unsigned char>(data.at(4)) == 0xA2) {
        protocol->outputReport(report, device);
        return;
    }
    const unsigned char tag = config.normal.startTag;
    const QByteArray marker = QByteArray(3, char(tag)) + char(StartMark);
    if (!data.startsWith(marker)) {
        std::lock_guard<std::mutex> lock(mutex);
        rec.errors << QStringLiteral("report without a frame start");
        return;
    }
    const int length = static_cast<unsigned char>(data.at(12)) | (static_cast<unsigned char>(data.at(13)) << 8);
    const int frameSize = length + HeaderSize + 2;
    if (frameSize > DataBytes || static_cast<unsigned char>(data.at(frameSize - 1)) != EndMark
        || static_cast<unsigned char>(data.at(frameSize - 2)) != xorOf(data, 4, frameSize - 2)) {
        std::lock_guard<std::mutex> lock(mutex);
        rec.errors << QStringLiteral("malformed firmware frame");
        return;
    }
    handleFirmwareFrame(data.left(frameSize), device);
}

void DspFirmwareUpdateHandler::handleFirmwareFrame(const QByteArray &frame, VirtualDsp &device)
{
    const unsigned char command = static_cast<unsigned char>(frame.at(8));
    const unsigned char sub = static_cast<unsigned char>(frame.at(9));
    const int length = frame.size() - HeaderSize - 2;
    const QByteArray payload = frame.mid(HeaderSize, length);
    ++frameCount;
    if (static_cast<unsigned char>(frame.at(4)) != 0xA1 || frame.at(5) != 1 || frame.at(7) != 9) {
        std::lock_guard<std::mutex> lock(mutex);
        rec.errors << QStringLiteral("frame %1: not a firmware write request").arg(frameCount);
    }
    recordFrame(command, sub, payload);

    if (frameCount == config.unplugAtFrame) {
        device.queueUnplug(config.roundTripMs);
        return;
    }
    if (frameCount == config.silentAtFrame)
        return;

    const unsigned char answered = frameCount == config.wrongCommandAtFrame ? command ^ 0x01 : command;
    QByteArray answer = DspProtocolHandler::answerFrame(config.normal.startTag, StatusAnswer, 1, answered, sub, {});
    if (frameCount == config.badChecksumAtFrame)
        answer[answer.size() - 2] = char(answer.at(answer.size() - 2) ^ 0x5A);
    const int delay = command == 0x3A ? config.eraseMs : config.roundTripMs;
    device.queueInputReport(answer, delay);
    // A faulty answer stands for a device that did not take the frame: it stays where it is.
    if (frameCount == config.wrongCommandAtFrame || frameCount == config.badChecksumAtFrame)
        return;

    if (command == 0x36) {
        std::lock_guard<std::mutex> lock(mutex);
        ++rec.restarts;
        device.queueRestart(config.restartDelayMs, config.restartOffMs);
    } else if (command == 0x39) {
        // The update is complete: the device starts its new firmware and leaves update mode.
        std::lock_guard<std::mutex> lock(mutex);
        rec.completed = true;
        updateMode = false;
        DspProtocolConfig next = config.normal;
        next.version = config.newVersion;
        version = config.newVersion;
        protocol = std::make_shared<DspProtocolHandler>(next);
        ++rec.restarts;
        device.queueRestart(config.restartDelayMs, config.restartOffMs);
    }
}

void DspFirmwareUpdateHandler::recordFrame(unsigned char command, unsigned char sub, const QByteArray &payload)
{
    std::lock_guard<std::mutex> lock(mutex);
    rec.commands << command;
    rec.subs << sub;
    DspFirmwareRecord::Image &image = sub == 0x10 ? rec.a2b : rec.panel;
    switch (command) {
    case 0x36:
        rec.enterMasks << (payload.isEmpty() ? -1 : static_cast<unsigned char>(payload.at(0)));
        break;
    case 0x31:
        image.header = payload.left(4);
        break;
    case 0x32:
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
        if (!rec.mcu.data.isEmpty())
            rec.mcu.checksum = payload.isEmpty() ? -1 : static_cast<unsigned char>(payload.at(0));
        break;
    case 0x3A:
        ++rec.erases;
        break;
    case 0x3B: {
        if (dspBlocks < DspFullBlocks) {
            const quint32 address = quint32(static_cast<unsigned char>(payload.at(0)))
                                    | quint32(static_cast<unsigned char>(payload.at(1))) << 8
                                    | quint32(static_cast<unsigned char>(payload.at(2))) << 16
                                    | quint32(static_cast<unsigned char>(payload.at(3))) << 24;
            if (address != quint32(rec.dsp.size()))
                rec.errors << QStringLiteral("DSP block at %1, expected %2").arg(address).arg(rec.dsp.size());
            rec.dsp += payload.mid(4, DspBlockData);
        } else if (dspBlocks == DspFullBlocks) {
            rec.dsp += payload.left(DspLastBlock);
            if (std::any_of(payload.begin() + DspLastBlock, payload.end(), [](char b) { return b != 0; }))
                rec.errors << QStringLiteral("last DSP block not zero padded");
        } else {
            rec.errors << QStringLiteral("DSP block beyond the image");
        }
        ++dspBlocks;
        break;
    }
    default:
        rec.errors << QStringLiteral("unknown firmware command %1").arg(command);
        break;
    }
}
