#pragma once
// A virtual DSP with a firmware update mode: identifies like DspProtocolHandler until the host
// sends the update-mode burst, then answers every firmware command, restarts after each enter-update
// frame, reassembles and checks the target images and, after the final 0x39, restarts reporting
// its new firmware version. Fault options make it answer late, wrongly, never, or vanish.

#include "DspProtocolHandler.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <memory>
#include <mutex>

struct DspFirmwareUpdateConfig
{
    DspProtocolConfig normal;                             // identification before and after the update
    QByteArray newVersion = QByteArrayLiteral("DSP48A1V204"); // version text after a completed update
    int restartDelayMs = 50;   // from the answer to an enter-update frame to the unplug
    int restartOffMs = 1500;   // time unplugged during a restart
    int eraseMs = 0;           // time to answer the erase 0x3A
    int roundTripMs = 0;       // delay before every other firmware answer
    // Faults, by firmware frame number (1 = the first frame after the burst), 0 = never.
    int silentAtFrame = 0;       // that frame is never answered
    int wrongCommandAtFrame = 0; // that frame is answered with another command byte
    int badChecksumAtFrame = 0;  // that frame's answer carries a wrong checksum
    int unplugAtFrame = 0;       // the device goes away on receiving that frame
};

// What the device has seen of one update, and the images it reassembled.
struct DspFirmwareRecord
{
    struct Image
    {
        QByteArray header;   // 0x31 / 0x37
        QByteArray data;     // blocks as received, the last one with its 0xFF padding
        int checksum = -1;   // 0x33 (A2B, panel) or 0x39 (MCU)
    };

    int burstReports = 0;
    int attempts = 0;           // bursts that began an update; a new one starts the images afresh
    QList<int> commands;        // command byte of every firmware frame, in order
    QList<int> subs;            // sub-command of every firmware frame
    QList<int> enterMasks;      // payload byte 0 of every 0x36
    Image mcu;
    Image panel;
    Image a2b;
    QByteArray dsp;             // DSP image from the 0x3B blocks
    int erases = 0;
    int restarts = 0;
    bool completed = false;     // the final 0x39 arrived
    QStringList errors;         // protocol or image faults the device noticed

    // Checks the received images against their checksums; the errors found, if any.
    QStringList verify() const;
    // True when image data, with up to one block of trailing 0xFF padding, matches the checksum.
    static bool checksumMatches(const Image &image, int checksum);
};

class DspFirmwareUpdateHandler : public VirtualDspHandler
{
public:
    explicit DspFirmwareUpdateHandler(const DspFirmwareUpdateConfig &config = {});

    void hostAttached(VirtualDsp &device) override;
    void outputReport(const QByteArray &report, VirtualDsp &device) override;
    void hostDetached(VirtualDsp &device) override;

    // Any thread.
    DspFirmwareRecord record() const;
    QByteArray currentVersion() const;

    // A report that is the update-mode burst: 0x43, 0x11 repeated over the 64 data bytes.
    static bool isBurst(const QByteArray &report);

private:
    void handleFirmwareFrame(const QByteArray &frame, VirtualDsp &device);
    void recordFrame(unsigned char command, unsigned char sub, const QByteArray &payload);

    const DspFirmwareUpdateConfig config;
    std::shared_ptr<DspProtocolHandler> protocol;
    bool updateMode = false;
    bool inBurst = false;
    int frameCount = 0;
    int dspBlocks = 0;
    mutable std::mutex mutex;
    DspFirmwareRecord rec;
    QByteArray version;
};
