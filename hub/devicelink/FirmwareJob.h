#pragma once
// The firmware job of the device link: splits a firmware file into its target images, keeps the
// position of every target's frame sequence and generates the firmware frames byte for byte.
// Everything here runs without a device or a thread; the worker only moves the frames.

#include <QByteArray>
#include <QList>

#include <atomic>

class BufDataProce;

enum class FirmwareLoadResult {
    Loaded,
    TooShort,        // fewer than 10 bytes
    NoSection,       // no known section tag
    DspImageTooShort // a DSP tag in a file that ends before the fixed DSP window does
};

// A target image that frames take bytes from, front first.
class FirmwareImageQueue
{
public:
    void assign(const QByteArray &bytes);
    void clear();
    int size() const { return m_bytes.size() - m_position; }
    bool isEmpty() const { return size() <= 0; }
    // Removes up to n bytes from the front.
    QByteArray take(int n);

private:
    QByteArray m_bytes;
    int m_position = 0;
};

class FirmwareJob
{
public:
    // Section tags in the order they are looked for.
    static const QList<QByteArray> &sectionTags();
    // The DSP image always is this window of the file.
    static constexpr int DspImageStart = 4;
    static constexpr int DspImageEnd = 0x3FFFF;
    static constexpr int DspFileMinimum = 0x40004;
    static constexpr int MinimumFileSize = 10;
    static constexpr unsigned char ChecksumSeed = 0x12;

    // Target bits of targetMask.
    static constexpr unsigned char TargetMcu = 0x01;
    static constexpr unsigned char TargetDsp = 0x02;
    static constexpr unsigned char TargetPanel = 0x04;
    static constexpr unsigned char TargetKeep = 0x08; // kept from before, never set here
    static constexpr unsigned char TargetA2b = 0x10;

    // Sub-commands (frame offset 9) of the target sequences.
    static constexpr unsigned char SubA2b = 0x10;
    static constexpr unsigned char SubPanel = 0x04;
    static constexpr unsigned char SubDspMcu = 0x00;

    // Firmware commands; BurstKind marks the update-mode burst, never sent as a frame.
    enum Command : unsigned char {
        SendHeader = 0x31,
        SendBlock = 0x32,
        SendChecksum = 0x33,
        EnterUpdate = 0x36,
        McuHeader = 0x37,
        McuBlock = 0x38,
        Finish = 0x39,
        DspErase = 0x3A,
        DspBlock = 0x3B,
        BurstKind = 0xFF,
    };

    static constexpr int BlockSize = 48;    // data bytes of a 0x32 / 0x38 / 0x3B frame
    static constexpr int DspBlockData = 44; // image bytes of a 0x3B frame after its address

    // Set by the main window before the firmware worker starts; selects the firmware step and
    // the firmware payload rules of the frame builder.
    static std::atomic<int> firmwareMode;
    static FirmwareImageQueue dspImage;
    static FirmwareImageQueue mcuImage;
    static FirmwareImageQueue panImage;
    static FirmwareImageQueue a2bImage;
    static int mcuChecksum; // not reset by a new load
    static int panChecksum;
    static int a2bChecksum;
    static unsigned char targetMask;
    static int dspStep;
    static int mcuStep;
    static int panStep;
    static int a2bStep;
    static int dspAddress;
    // Frames the device acknowledges in this update: the 100 % mark of the progress (read by the GUI thread).
    static std::atomic<int> totalSteps;
    static bool burstPending;
    // The final 0x39 was acknowledged: nothing more is sent (set by the worker).
    static std::atomic<bool> updateFinished;
    // Kind of the frame in exchange; a removal during 0x36 or 0xFF is an expected restart.
    static std::atomic<int> firmwareKind;

    // 0x12 XOR every image byte from index 4 on.
    static unsigned char imageChecksum(const QByteArray &image);

    // Firmware payload of a frame with this command (payload starts zeroed, length bytes).
    static void fillPayload(unsigned char command, unsigned char sub, bool lastBlock, int count,
                            unsigned char *payload, int length);

    struct QueuedFrame
    {
        QByteArray frame;
        int kind;
    };
    // Frames of the first generator that applies (burst, A2B, panel, DSP, MCU), from its step on,
    // up to one data block that leaves more data or the end of that target. Empty when the
    // update has nothing more to send or has finished. Built with builder's frame header (its start
    // tag is the frames' own), which needs firmwareMode set.
    static QList<QueuedFrame> nextFrames(BufDataProce &builder);

    // True when a removal of the device now is the restart the update expects.
    static bool expectsRestart();

    // The frames the device will acknowledge from the current steps on, the final 0x39 included.
    static int answeredFrames();

private:
    static void a2bOrPanelFrames(BufDataProce &builder, QList<QueuedFrame> *out, int *step, FirmwareImageQueue &image,
                                 unsigned char sub);
    static void dspFrames(BufDataProce &builder, QList<QueuedFrame> *out);
    static void mcuFrames(BufDataProce &builder, QList<QueuedFrame> *out);
};

// Prepares FirmwareJob from a downloaded firmware file (GUI thread, before the worker starts).
FirmwareLoadResult loadFirmwareImage(const QByteArray &bytes);
