#pragma once
// The rules a DSP in update mode holds the host's firmware frames to: the shape of every frame
// (payload length, fixed header bytes, sub-command, zero payloads) and the order of each target's
// frame sequence within one update attempt (A2B, panel, DSP, MCU, as the enter-update mask names them).

#include <QByteArray>
#include <QString>
#include <QStringList>

class DspFirmwareSequence
{
public:
    enum class Target { None, A2b, Panel, Dsp, Mcu };

    // Target bits of the enter-update mask (payload byte 0 of 0x36).
    static constexpr int MaskMcu = 0x01;
    static constexpr int MaskDsp = 0x02;
    static constexpr int MaskPanel = 0x04;
    static constexpr int MaskA2b = 0x10;
    static constexpr int MaskTargets = MaskMcu | MaskDsp | MaskPanel | MaskA2b;
    // DSP blocks of the fixed image: 5957 addressed blocks of 44 bytes, then one of 31.
    static constexpr int DspBlocks = 5958;

    // Payload length a firmware command must carry, -1 for a command that is no firmware command.
    static int payloadLength(unsigned char command);
    // Faults of one frame on its own (start marker to end mark, checksum already checked).
    static QStringList checkFrame(const QByteArray &frame);

    // Takes the next frame of the attempt; order faults go to *errors. Returns the target the
    // frame belongs to (None when it fits no sequence).
    Target take(unsigned char command, unsigned char sub, const QByteArray &payload, QStringList *errors);
    // The last frame taken was the 0x39 that ends the whole update.
    bool lastFrameCompletes() const { return m_completes; }
    // The enter-update mask of this attempt, -1 before the first 0x36.
    int mask() const { return m_mask; }

    static QString targetName(Target target);
    static int maskBit(Target target);

private:
    enum class Phase { Entering, Header, Blocks, Done };

    Target enterTarget(unsigned char sub) const;
    Target finalTarget() const;
    bool isFinished(Target target) const { return (m_finishedMask & maskBit(target)) != 0; }
    // Starts the sequence of target, noting what is out of order.
    void begin(Target target, unsigned char command, QStringList *errors);
    void finish();
    int requiredEnters(Target target) const;
    void checkEnters(unsigned char command, QStringList *errors) const;
    QString where(unsigned char command) const;

    int m_mask = -1;
    int m_finishedMask = 0;
    bool m_firstTarget = true; // the current target is the first of the attempt
    Target m_current = Target::None;
    Phase m_phase = Phase::Done;
    int m_enters = 0;
    int m_blocks = 0; // data blocks of the current target
    bool m_completes = false;
    bool m_completed = false;
};
