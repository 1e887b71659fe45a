#include "FirmwareJob.h"

#include "BufDataProce.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int EnterUpdateLength = 16;
constexpr int HeaderLength = 4;
constexpr int ChecksumLength = 1;
constexpr int BurstPlaceholderLength = 48;
constexpr unsigned char FirmwareFrameMode = 1;
constexpr unsigned char FirmwareFrameType = 9;

// Builds one firmware write request from the builder's frameHeader and the firmware payload rules.
void queueFrame(BufDataProce &builder, QList<FirmwareJob::QueuedFrame> *out, unsigned char command, unsigned char sub,
                int length, bool lastBlock = false, int count = 0)
{
    builder.setHeaderFields(BufDataProce::WriteRequest, FirmwareFrameMode, 0, FirmwareFrameType, command, sub,
                            static_cast<uint16_t>(length));
    out->append({builder.buildFrame(lastBlock, count), command});
}

// Copies up to n bytes taken from the image into the payload.
void takeInto(FirmwareImageQueue &image, int n, unsigned char *payload, int length)
{
    const QByteArray bytes = image.take(std::min(n, length));
    std::memcpy(payload, bytes.constData(), static_cast<size_t>(bytes.size()));
}

// A last block: 48 bytes of 0xFF with the remaining bytes at the start.
void lastBlockInto(FirmwareImageQueue &image, int count, unsigned char *payload, int length)
{
    std::memset(payload, 0xFF, static_cast<size_t>(std::min(length, FirmwareJob::BlockSize)));
    takeInto(image, std::min(count, FirmwareJob::BlockSize), payload, length);
}

} // namespace

// ---- image queue ----------------------------------------------------------------------------

void FirmwareImageQueue::assign(const QByteArray &bytes)
{
    m_bytes = bytes;
    m_position = 0;
}

void FirmwareImageQueue::clear()
{
    m_bytes.clear();
    m_position = 0;
}

QByteArray FirmwareImageQueue::take(int n)
{
    n = std::clamp(n, 0, size());
    const QByteArray bytes = m_bytes.mid(m_position, n);
    m_position += n;
    if (isEmpty())
        clear();
    return bytes;
}

// ---- job state ------------------------------------------------------------------------------

std::atomic<int> FirmwareJob::firmwareMode{0};
FirmwareImageQueue FirmwareJob::dspImage;
FirmwareImageQueue FirmwareJob::mcuImage;
FirmwareImageQueue FirmwareJob::panImage;
FirmwareImageQueue FirmwareJob::a2bImage;
int FirmwareJob::mcuChecksum = 0;
int FirmwareJob::panChecksum = 0;
int FirmwareJob::a2bChecksum = 0;
unsigned char FirmwareJob::targetMask = 0;
int FirmwareJob::dspStep = 0;
int FirmwareJob::mcuStep = 0;
int FirmwareJob::panStep = 0;
int FirmwareJob::a2bStep = 0;
int FirmwareJob::dspAddress = 0;
std::atomic<int> FirmwareJob::totalSteps{0};
bool FirmwareJob::burstPending = false;
std::atomic<bool> FirmwareJob::updateFinished{false};
std::atomic<int> FirmwareJob::firmwareKind{0};

const QList<QByteArray> &FirmwareJob::sectionTags()
{
    static const QList<QByteArray> tags{"WDSP", "WMCU", "WPAN", "DDSP", "DMCU", "DPAN", "WA2B"};
    return tags;
}

unsigned char FirmwareJob::imageChecksum(const QByteArray &image)
{
    unsigned char sum = ChecksumSeed;
    for (int i = HeaderLength; i < image.size(); ++i)
        sum ^= static_cast<unsigned char>(image.at(i));
    return sum;
}

bool FirmwareJob::expectsRestart()
{
    const int kind = firmwareKind;
    return kind == EnterUpdate || kind == BurstKind;
}

// ---- loading --------------------------------------------------------------------------------

namespace {

void resetJob()
{
    FirmwareJob::dspStep = FirmwareJob::mcuStep = FirmwareJob::panStep = FirmwareJob::a2bStep = 0;
    FirmwareJob::dspAddress = 0;
    FirmwareJob::totalSteps = 0;
    FirmwareJob::burstPending = true;
    FirmwareJob::updateFinished = false;
    FirmwareJob::targetMask &= FirmwareJob::TargetKeep;
    FirmwareJob::dspImage.clear();
    FirmwareJob::mcuImage.clear();
    FirmwareJob::panImage.clear();
    FirmwareJob::a2bImage.clear();
}

// Content of the section whose tag starts at tagAt: up to the earliest later tag or the end.
QByteArray sectionAt(const QByteArray &file, int tagAt)
{
    const int start = tagAt + 4;
    int end = file.size();
    for (const QByteArray &tag : FirmwareJob::sectionTags()) {
        const int next = file.indexOf(tag, start);
        if (next >= 0)
            end = std::min(end, next);
    }
    return file.mid(start, end - start);
}

enum class Target { Dsp, Mcu, Panel, A2b };

Target targetOf(const QByteArray &tag)
{
    if (tag.endsWith("DSP"))
        return Target::Dsp;
    if (tag.endsWith("MCU"))
        return Target::Mcu;
    if (tag.endsWith("PAN"))
        return Target::Panel;
    return Target::A2b;
}

} // namespace

FirmwareLoadResult loadFirmwareImage(const QByteArray &bytes)
{
    using J = FirmwareJob;
    if (bytes.size() < J::MinimumFileSize)
        return FirmwareLoadResult::TooShort;
    resetJob();

    for (const QByteArray &tag : J::sectionTags()) {
        // The DSP image is a fixed window behind a tag at the very start: DSP tag bytes met anywhere
        // else are image data of another target and never make the DSP erased.
        const bool dspTag = targetOf(tag) == Target::Dsp;
        const int at = dspTag ? (bytes.startsWith(tag) ? 0 : -1) : bytes.indexOf(tag);
        if (at < 0)
            continue;
        const QByteArray section = sectionAt(bytes, at);
        if (section.isEmpty())
            continue;
        switch (targetOf(tag)) {
        case Target::Dsp:
            // The DSP window is fixed; a file ending inside it cannot be written.
            if (bytes.size() < J::DspFileMinimum) {
                resetJob();
                J::targetMask &= J::TargetKeep;
                return FirmwareLoadResult::DspImageTooShort;
            }
            J::dspImage.assign(bytes.mid(J::DspImageStart, J::DspImageEnd - J::DspImageStart));
            J::mcuStep = 1;
            J::targetMask |= J::TargetDsp;
            break;
        case Target::Mcu:
            J::mcuImage.assign(section);
            J::mcuChecksum = J::imageChecksum(section);
            J::targetMask |= J::TargetMcu;
            break;
        case Target::Panel:
            J::panImage.assign(section);
            J::panChecksum = J::imageChecksum(section);
            J::targetMask |= J::TargetPanel;
            if (J::targetMask & J::TargetMcu)
                J::mcuStep = 1;
            break;
        case Target::A2b:
            J::a2bImage.assign(section);
            J::a2bChecksum = J::imageChecksum(section);
            J::targetMask |= J::TargetA2b;
            if (J::targetMask & J::TargetMcu)
                J::mcuStep = 1;
            if (J::targetMask & J::TargetPanel)
                J::panStep = 1;
            break;
        }
    }

    if ((J::targetMask & (J::TargetMcu | J::TargetDsp | J::TargetPanel | J::TargetA2b)) == 0)
        return FirmwareLoadResult::NoSection;

    J::totalSteps = J::answeredFrames();
    return FirmwareLoadResult::Loaded;
}

namespace {

// Data frames (0x32 / 0x38) of an image after its 4-byte header: full blocks, then the last one.
int blockFrameCount(const FirmwareImageQueue &image)
{
    const int data = std::max(0, image.size() - 4);
    return std::max(1, (data + FirmwareJob::BlockSize - 1) / FirmwareJob::BlockSize);
}

// Frames of an A2B or panel sequence from its step: enter-update frames, header, blocks, checksum.
int a2bOrPanelFrameCount(const FirmwareImageQueue &image, int step, bool final)
{
    return std::max(0, 2 - step) + 1 + blockFrameCount(image) + 1 + (final ? 1 : 0);
}

} // namespace

int FirmwareJob::answeredFrames()
{
    const bool mcu = !mcuImage.isEmpty();
    const bool dsp = !dspImage.isEmpty();
    const bool panel = !panImage.isEmpty();
    int frames = 0;
    if (!a2bImage.isEmpty())
        frames += a2bOrPanelFrameCount(a2bImage, a2bStep, !panel && !dsp && !mcu);
    if (panel)
        frames += a2bOrPanelFrameCount(panImage, panStep, !dsp && !mcu);
    if (dsp) {
        // Enter-update and erase, the addressed blocks, the last short block, and 0x39 when it ends the update.
        const int blocks = (dspImage.size() + DspBlockData - 1) / DspBlockData;
        frames += 2 + blocks + (mcu ? 0 : 1);
    }
    if (mcu)
        frames += (mcuStep == 0 ? 1 : 0) + 1 + blockFrameCount(mcuImage) + 1;
    return frames;
}

// ---- payload rules --------------------------------------------------------------------------

void FirmwareJob::fillPayload(unsigned char command, unsigned char sub, bool lastBlock, int count,
                              unsigned char *payload, int length)
{
    std::memset(payload, 0, static_cast<size_t>(length));
    FirmwareImageQueue &subImage = sub == SubA2b ? a2bImage : panImage;
    switch (command) {
    case SendHeader:
        takeInto(subImage, HeaderLength, payload, length);
        break;
    case SendBlock:
        if (lastBlock)
            lastBlockInto(subImage, count, payload, length);
        else
            takeInto(subImage, BlockSize, payload, length);
        break;
    case SendChecksum:
        if (length > 0)
            payload[0] = static_cast<unsigned char>(sub == SubA2b ? a2bChecksum : panChecksum);
        break;
    case EnterUpdate:
        if (length > 0)
            payload[0] = targetMask;
        break;
    case McuHeader:
        takeInto(mcuImage, length, payload, length);
        break;
    case McuBlock:
        if (lastBlock)
            lastBlockInto(mcuImage, count, payload, length);
        else
            takeInto(mcuImage, BlockSize, payload, length);
        break;
    case Finish:
        if (length > 0)
            payload[0] = static_cast<unsigned char>(mcuChecksum);
        break;
    case DspBlock:
        if (lastBlock) {
            takeInto(dspImage, std::min(count, length), payload, length);
        } else if (length >= 4) {
            const quint32 address = static_cast<quint32>(dspAddress);
            for (int i = 0; i < 4; ++i)
                payload[i] = static_cast<unsigned char>(address >> (8 * i));
            takeInto(dspImage, DspBlockData, payload + 4, length - 4);
            dspAddress += DspBlockData;
        }
        break;
    default:
        break; // 0x3A erase and anything else: zeros
    }
}

// ---- frame sequences ------------------------------------------------------------------------

QList<FirmwareJob::QueuedFrame> FirmwareJob::nextFrames(BufDataProce &builder)
{
    QList<QueuedFrame> out;
    // Once the device has acknowledged the final frame it restarts with its new firmware; a frame
    // of another target sent now would reach the new firmware instead.
    if (updateFinished)
        return out;
    if (burstPending) {
        queueFrame(builder, &out, BurstKind, 0, BurstPlaceholderLength);
        out.last().kind = BurstKind;
        burstPending = false;
    } else if (!a2bImage.isEmpty()) {
        a2bOrPanelFrames(builder, &out, &a2bStep, a2bImage, SubA2b);
    } else if (!panImage.isEmpty()) {
        a2bOrPanelFrames(builder, &out, &panStep, panImage, SubPanel);
    } else if (!dspImage.isEmpty()) {
        dspFrames(builder, &out);
    } else {
        mcuFrames(builder, &out);
    }
    return out;
}

void FirmwareJob::a2bOrPanelFrames(BufDataProce &builder, QList<QueuedFrame> *out, int *step, FirmwareImageQueue &image, unsigned char sub)
{
    for (;;) {
        switch (*step) {
        case 0:
        case 1:
            queueFrame(builder, out, EnterUpdate, sub, EnterUpdateLength);
            ++*step;
            break;
        case 2:
            queueFrame(builder, out, SendHeader, sub, HeaderLength);
            *step = 3;
            break;
        case 3:
            if (image.size() > BlockSize) {
                queueFrame(builder, out, SendBlock, sub, BlockSize);
                return; // one block that leaves more data
            }
            queueFrame(builder, out, SendBlock, sub, BlockSize, true, image.size());
            *step = 4;
            break;
        case 4:
            queueFrame(builder, out, SendChecksum, sub, ChecksumLength);
            // A target that follows (the panel after the A2B image, the DSP, the MCU) sends the final 0x39.
            *step = (!mcuImage.isEmpty() || !dspImage.isEmpty() || (sub == SubA2b && !panImage.isEmpty())) ? 6 : 5;
            break;
        case 5:
            queueFrame(builder, out, Finish, sub, ChecksumLength);
            *step = 6;
            break;
        default:
            return;
        }
    }
}

void FirmwareJob::dspFrames(BufDataProce &builder, QList<QueuedFrame> *out)
{
    for (;;) {
        switch (dspStep) {
        case 0:
            queueFrame(builder, out, EnterUpdate, SubDspMcu, EnterUpdateLength);
            queueFrame(builder, out, DspErase, SubDspMcu, EnterUpdateLength);
            dspStep = 1;
            break;
        case 1:
            if (dspImage.size() > DspBlockData) {
                queueFrame(builder, out, DspBlock, SubDspMcu, BlockSize);
                return;
            }
            // The fixed image size leaves 31 bytes for the last block, never exactly 44; a last
            // block of 44 would still be sent as one, so the sequence always comes to its end.
            queueFrame(builder, out, DspBlock, SubDspMcu, BlockSize, true, dspImage.size());
            dspStep = mcuImage.isEmpty() ? 2 : 3;
            break;
        case 2:
            queueFrame(builder, out, Finish, SubDspMcu, ChecksumLength);
            dspStep = 4;
            break;
        default:
            return;
        }
    }
}

void FirmwareJob::mcuFrames(BufDataProce &builder, QList<QueuedFrame> *out)
{
    // Without an MCU image there is nothing to enter an update for: once the other targets have
    // finished, the device gets no further frames.
    if (mcuStep < 2 && mcuImage.isEmpty())
        return;
    for (;;) {
        switch (mcuStep) {
        case 0:
            queueFrame(builder, out, EnterUpdate, SubDspMcu, EnterUpdateLength);
            mcuStep = 1;
            break;
        case 1:
            queueFrame(builder, out, McuHeader, SubDspMcu, HeaderLength);
            mcuStep = 2;
            break;
        case 2:
            if (mcuImage.size() > BlockSize) {
                queueFrame(builder, out, McuBlock, SubDspMcu, BlockSize);
                return;
            }
            queueFrame(builder, out, McuBlock, SubDspMcu, BlockSize, true, mcuImage.size());
            mcuStep = 3;
            break;
        case 3:
            queueFrame(builder, out, Finish, SubDspMcu, ChecksumLength);
            mcuStep = 4;
            break;
        default:
            return;
        }
    }
}
