#pragma once
// A virtual DSP with a firmware update mode: identifies like DspProtocolHandler until the host
// sends the update-mode burst, then answers every firmware command, restarts after each enter-update
// frame, reassembles and checks the target images and, after the final 0x39, restarts reporting
// its new firmware version. It holds the host to the frame rules, the burst length and the pause
// after each restart on its own. Fault options make it answer late, wrongly, never, or vanish.

#include "DspFirmwareSequence.h"
#include "DspProtocolHandler.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

struct DspFirmwareUpdateConfig
{
    DspProtocolConfig normal;                             // identification before and after the update
    QByteArray newVersion = QByteArrayLiteral("DSP48A1V204"); // version text after a completed update
    int restartDelayMs = 50;   // from the answer to an enter-update frame to the unplug
    int restartOffMs = 1500;   // time unplugged during a restart
    bool startInUpdateMode = false; // waits in update mode, as after a write that broke off
    int eraseMs = 0;           // time to answer the erase 0x3A
    int roundTripMs = 0;       // delay before every other firmware answer
    // Faults, by firmware frame number (1 = the first frame after the burst), 0 = never.
    int silentAtFrame = 0;       // that frame is never answered
    int wrongCommandAtFrame = 0; // that frame is answered with another command byte
    int badChecksumAtFrame = 0;  // that frame's answer carries a wrong checksum
    int unplugAtFrame = 0;       // the device goes away on receiving that frame
    int restartUnansweredAtFrame = 0; // that frame gets no answer: the device restarts at once
                                      // (off for restartOffMs) and comes back in update mode
    int retryAnswersAtFrame = 0; // that frame is first answered with retryAnswers 'R' frames
    int retryAnswers = 2;
    int retryGapMs = 200;        // between those answers and before the 'S' one
    int foreignReportAtFrame = 0; // one valid report of type 8 (same command) before that answer

    // What the host must keep to, less this allowance for scheduling.
    int requiredBurstMs = 1000;         // update-mode burst, first to last report
    int requiredRestartPauseMs = 13500; // from the answer to 0x36 (or the unanswered 0x36) to the next frame
    int timingToleranceMs = 100;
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
    qint64 burstMs = 0;         // this attempt's burst, first to last report
    QList<qint64> restartPausesMs; // every attempt: answer to (or restart on) 0x36 to the next frame
    QList<int> commands;        // command byte of every firmware frame, in order
    QList<int> subs;            // sub-command of every firmware frame
    QList<int> enterMasks;      // payload byte 0 of every 0x36
    Image mcu;
    Image panel;
    Image a2b;
    QByteArray dsp;             // DSP image from the 0x3B blocks
    int erases = 0;
    int restarts = 0;
    bool completed = false;     // the final 0x39 of the update was accepted ('S' answer sent)
    QStringList errors;         // protocol or image faults the device noticed

    // Checks the received images against their checksums; the errors found, if any.
    QStringList verify() const;
    // The errors, and every difference between the received images and what the firmware file
    // holds: targets, headers, data with exactly the padding of the last block, checksums.
    QStringList verifyAgainst(const QByteArray &firmwareFile) const;
    // True when image data, with up to one block of trailing 0xFF padding, matches the checksum.
    static bool checksumMatches(const Image &image, int checksum);
};

// Made with std::make_shared: delayed answers and restarts reach it through a weak pointer.
class DspFirmwareUpdateHandler : public VirtualDspHandler,
                                  public std::enable_shared_from_this<DspFirmwareUpdateHandler>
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
    void takeBurstReport();
    void handleFirmwareFrame(const QByteArray &frame, VirtualDsp &device);
    void checkTiming(unsigned char command);
    void answer(unsigned char command, unsigned char sub, bool completes, VirtualDsp &device);
    void complete(VirtualDsp &device);
    void recordFrame(unsigned char command, unsigned char sub, DspFirmwareSequence::Target target,
                     const QByteArray &payload);
    void addError(const QString &error);
    void noteError(const QString &error); // under mutex
    // Runs action on the device thread after delayMs, unless this handler has gone by then.
    void later(VirtualDsp &device, int delayMs, std::function<void(DspFirmwareUpdateHandler &)> action);

    const DspFirmwareUpdateConfig config;
    std::shared_ptr<DspProtocolHandler> protocol;
    // Device thread only.
    bool updateMode = false;
    bool inBurst = false;
    int frameCount = 0;
    int dspBlocks = 0;
    int attemptFrames = 0;       // firmware frames since the burst
    quint64 hostGeneration = 0;  // a new one for every host attached or gone
    DspFirmwareSequence sequence;
    QElapsedTimer clock;
    qint64 burstStartMs = 0;
    qint64 restartSinceMs = -1;  // an enter-update frame restarted the device at this time
    mutable std::mutex mutex;
    DspFirmwareRecord rec;
    QByteArray version;
};
