/*
 * Checks firmware frames with a state machine that reports faults as text and carries on, so one
 * update attempt can collect several. checkFrame looks at a single frame and keeps no state, while
 * take moves the attempt along. Each target passes from Entering through Header and Blocks to
 * Done, and m_finishedMask remembers which targets got there. The mask of the first 0x36 says
 * which targets are due; the arriving frames decide which one is current. An object serves one
 * attempt: after the final 0x39 is accepted, take rejects whatever follows.
 */
#include "DspFirmwareSequence.h"

#include <algorithm>

namespace {

constexpr unsigned char WriteRequest = 0xA1;
constexpr unsigned char FrameMode = 1;
constexpr unsigned char FrameType = 9;
constexpr unsigned char SubA2b = 0x10;
constexpr unsigned char SubPanel = 0x04;
// DSP and MCU frames share this value, so enterTarget needs the mask and the progress so far to
// tell them apart.
constexpr unsigned char SubDspMcu = 0x00;
constexpr int HeaderSize = 14;

QString hex(int value)
{
    // Only the digits are upper-cased, so 10 becomes 0x0A with a small x.
    return QStringLiteral("0x") + QString::number(value, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}

unsigned char byteAt(const QByteArray &bytes, int i)
{
    // The cast keeps bytes from 0x80 up positive where char is signed; 0xA1 would otherwise
    // compare as -95.
    return static_cast<unsigned char>(bytes.at(i));
}

bool allZero(const QByteArray &bytes, int from)
{
    // An offset past the end is cut to the size, so a payload shorter than from counts as zero
    // instead of being read past its end.
    return std::all_of(bytes.begin() + std::min(from, int(bytes.size())), bytes.end(), [](char b) { return b == 0; });
}

// The target of a header, block or checksum frame of the A2B and panel sequences.
DspFirmwareSequence::Target imageTarget(unsigned char sub)
{
    if (sub == SubA2b)
        return DspFirmwareSequence::Target::A2b;
    if (sub == SubPanel)
        return DspFirmwareSequence::Target::Panel;
    return DspFirmwareSequence::Target::None;
}

} // namespace

int DspFirmwareSequence::payloadLength(unsigned char command)
{
    switch (command) {
    case 0x31:
    case 0x37:
        return 4;
    case 0x32:
    case 0x38:
    case 0x3B:
        return 48;
    case 0x33:
    case 0x39:
        return 1;
    case 0x36:
    case 0x3A:
        return 16;
    default:
        // checkFrame and the handler's outputReport both test for a negative result to tell other
        // commands from firmware ones.
        return -1;
    }
}

// Needs at least the 14 header bytes, which are read without a size test. Faults are collected, so
// a frame with a wrong mode and a wrong type gives two entries.
QStringList DspFirmwareSequence::checkFrame(const QByteArray &frame)
{
    QStringList faults;
    const unsigned char command = byteAt(frame, 8);
    const unsigned char sub = byteAt(frame, 9);
    // Low byte first: 0x30 0x00 is 48.
    const int length = byteAt(frame, 12) | (byteAt(frame, 13) << 8);
    const QByteArray payload = frame.mid(HeaderSize, length);
    const QString name = hex(command);
    const int expected = payloadLength(command);
    // An unknown command has no expected length or sub-command, so this is the one fault that ends
    // the check at once.
    if (expected < 0)
        return {QStringLiteral("command %1 is no firmware command").arg(name)};
    if (length != expected)
        faults << QStringLiteral("%1 with a payload of %2 bytes, expected %3").arg(name).arg(length).arg(expected);
    if (byteAt(frame, 4) != WriteRequest)
        faults << QStringLiteral("%1 with direction %2, expected 0xA1").arg(name, hex(byteAt(frame, 4)));
    if (byteAt(frame, 5) != FrameMode)
        faults << QStringLiteral("%1 with mode %2, expected 1").arg(name).arg(byteAt(frame, 5));
    if (byteAt(frame, 6) != 0)
        faults << QStringLiteral("%1 with extra byte %2, expected 0").arg(name, hex(byteAt(frame, 6)));
    if (byteAt(frame, 7) != FrameType)
        faults << QStringLiteral("%1 with type %2, expected 9").arg(name).arg(byteAt(frame, 7));
    if (byteAt(frame, 10) != 0 || byteAt(frame, 11) != 0)
        faults << QStringLiteral("%1 with reserved bytes 10-11 %2 %3, expected 0").arg(name, hex(byteAt(frame, 10)),
                                                                                      hex(byteAt(frame, 11)));
    switch (command) {
    case 0x31:
    case 0x32:
    case 0x33:
        if (sub != SubA2b && sub != SubPanel)
            faults << QStringLiteral("%1 with sub-command %2, expected 0x10 (A2B) or 0x04 (panel)").arg(name, hex(sub));
        break;
    case 0x37:
    case 0x38:
    case 0x3A:
    case 0x3B:
        if (sub != SubDspMcu)
            faults << QStringLiteral("%1 with sub-command %2, expected 0x00").arg(name, hex(sub));
        break;
    default: // 0x36, 0x39: the sequence they belong to decides
        if (sub != SubA2b && sub != SubPanel && sub != SubDspMcu)
            faults << QStringLiteral("%1 with sub-command %2, expected 0x10, 0x04 or 0x00").arg(name, hex(sub));
        break;
    }
    // Byte 0 is left out because it holds the target mask.
    if (command == 0x36 && !allZero(payload, 1))
        faults << QStringLiteral("0x36 with payload bytes 1-15 not zero");
    if (command == 0x3A && !allZero(payload, 0))
        faults << QStringLiteral("0x3A with a payload that is not zero");
    return faults;
}

QString DspFirmwareSequence::targetName(Target target)
{
    switch (target) {
    case Target::A2b:
        return QStringLiteral("A2B");
    case Target::Panel:
        return QStringLiteral("panel");
    case Target::Dsp:
        return QStringLiteral("DSP");
    case Target::Mcu:
        return QStringLiteral("MCU");
    case Target::None:
        break;
    }
    return QStringLiteral("no");
}

int DspFirmwareSequence::maskBit(Target target)
{
    switch (target) {
    case Target::A2b:
        return MaskA2b;
    case Target::Panel:
        return MaskPanel;
    case Target::Dsp:
        return MaskDsp;
    case Target::Mcu:
        return MaskMcu;
    case Target::None:
        break;
    }
    // With 0 for None, isFinished(None) is false and no mask can name it.
    return 0;
}

QString DspFirmwareSequence::where(unsigned char command) const
{
    return QStringLiteral("%1 in the %2 sequence").arg(hex(command), targetName(m_current));
}

// Picks the target of a 0x36 without changing any state. An unknown sub-command gives None and no
// order fault, since checkFrame reports it.
DspFirmwareSequence::Target DspFirmwareSequence::enterTarget(unsigned char sub) const
{
    if (sub == SubA2b || sub == SubPanel)
        return imageTarget(sub);
    if (sub != SubDspMcu)
        return Target::None;
    // A repeated 0x36 stays with the sequence being entered, so it shows up there as a surplus
    // frame and not as the start of another target.
    if ((m_current == Target::Dsp || m_current == Target::Mcu) && m_phase == Phase::Entering)
        return m_current;
    // Sub-command 0 enters the DSP update first when the mask names one that is still to come.
    if (m_mask >= 0 && (m_mask & MaskDsp) && !isFinished(Target::Dsp))
        return Target::Dsp;
    // With the mask 0x03, sub-command 0 means the DSP until its last block is in, and the MCU
    // after that.
    return Target::Mcu;
}

// Walks the targets in the reverse of their writing order, so the first hit is the last one due:
// the mask 0x14 names A2B and panel, and gives the panel.
DspFirmwareSequence::Target DspFirmwareSequence::finalTarget() const
{
    if (m_mask < 0)
        return Target::None;
    for (Target target : {Target::Mcu, Target::Dsp, Target::Panel, Target::A2b})
        if (m_mask & maskBit(target))
            return target;
    return Target::None;
}

// The number of 0x36 frames a sequence needs depends on whether it opens the attempt. With the
// mask 0x13 that is two for A2B, one for the DSP and none for the MCU, which starts straight with
// 0x37.
int DspFirmwareSequence::requiredEnters(Target target) const
{
    switch (target) {
    case Target::A2b:
    case Target::Panel:
        return m_firstTarget ? 2 : 1;
    case Target::Dsp:
        return 1;
    case Target::Mcu:
        return m_firstTarget ? 1 : 0;
    case Target::None:
        break;
    }
    return 0;
}

// Order faults are noted but do not stop the start, so the following frames are judged against the
// target the host is really sending.
void DspFirmwareSequence::begin(Target target, unsigned char command, QStringList *errors)
{
    const QString name = targetName(target);
    // m_current keeps its target after the end, so the phase has to tell a finished sequence from
    // one cut short.
    if (m_current != Target::None && m_phase != Phase::Done)
        *errors << QStringLiteral("%1 starts the %2 sequence before the %3 sequence has ended")
                       .arg(hex(command), name, targetName(m_current));
    if (m_mask >= 0 && !(m_mask & maskBit(target)))
        *errors << QStringLiteral("%1 starts the %2 sequence, which the enter-update mask %3 does not name")
                       .arg(hex(command), name, hex(m_mask));
    if (isFinished(target))
        *errors << QStringLiteral("%1 starts the %2 sequence a second time").arg(hex(command), name);
    // Targets the mask names must be finished in this order: with the mask 0x11, an MCU start
    // before the A2B checksum frame is reported.
    for (Target earlier : {Target::A2b, Target::Panel, Target::Dsp, Target::Mcu}) {
        if (earlier == target)
            break;
        if (m_mask >= 0 && (m_mask & maskBit(earlier)) && !isFinished(earlier))
            *errors << QStringLiteral("%1 starts the %2 sequence before the %3 image has been written")
                           .arg(hex(command), name, targetName(earlier));
    }
    // Must be read before m_current is overwritten: None there means no sequence has started in
    // this attempt.
    m_firstTarget = m_current == Target::None;
    m_current = target;
    m_phase = Phase::Entering;
    m_enters = 0;
    m_blocks = 0;
}

void DspFirmwareSequence::checkEnters(unsigned char command, QStringList *errors) const
{
    const int required = requiredEnters(m_current);
    // An exact comparison, so too few frames are reported as well as too many.
    if (m_enters == required)
        return;
    *errors << QStringLiteral("%1 of the %2 sequence after %3 enter-update frames, expected %4")
                   .arg(hex(command), targetName(m_current))
                   .arg(m_enters)
                   .arg(required);
}

void DspFirmwareSequence::finish()
{
    // m_current stays set, because a following 0x39 must still know which target came last.
    m_finishedMask |= maskBit(m_current);
    m_phase = Phase::Done;
}

// Appends to *errors without clearing it, so the caller can pass in the list that checkFrame
// returned.
DspFirmwareSequence::Target DspFirmwareSequence::take(unsigned char command, unsigned char sub,
                                                      const QByteArray &payload, QStringList *errors)
{
    // Cleared for each frame, while m_completed stays set for the rest of the attempt.
    m_completes = false;
    if (m_completed) {
        *errors << QStringLiteral("%1 after the final 0x39").arg(hex(command));
        return Target::None;
    }

    // The frame after the enter-update frames of target: its sequence starts here if no 0x36 of
    // its own came first.
    const auto afterEntering = [&](Target target) {
        // An MCU sequence after another target begins here with its 0x37; its count of 0
        // enter-update frames is then the required one.
        if (m_current != target || m_phase == Phase::Done)
            begin(target, command, errors);
        if (m_phase != Phase::Entering) {
            *errors << QStringLiteral("%1 a second time").arg(where(command));
            return;
        }
        checkEnters(command, errors);
        m_phase = Phase::Header;
    };

    switch (command) {
    case 0x36: {
        const int mask = payload.isEmpty() ? 0 : byteAt(payload, 0);
        // The first mask holds for the whole attempt; a different one later is reported but not
        // taken over.
        if (m_mask < 0) {
            m_mask = mask;
            if ((mask & MaskTargets) == 0)
                *errors << QStringLiteral("0x36 with the mask %1, which names no target").arg(hex(mask));
        } else if (mask != m_mask) {
            *errors << QStringLiteral("0x36 with the mask %1, earlier in this update %2").arg(hex(mask), hex(m_mask));
        }
        const Target target = enterTarget(sub);
        if (target == Target::None)
            return target;
        // A 0x36 after the sequence has left Entering is a new start, which begin reports as too
        // early or as a second time.
        if (m_current != target || m_phase != Phase::Entering)
            begin(target, command, errors);
        ++m_enters;
        if (m_enters > requiredEnters(target))
            *errors << QStringLiteral("0x36 number %1 of the %2 sequence, expected %3")
                           .arg(m_enters)
                           .arg(targetName(target))
                           .arg(requiredEnters(target));
        return target;
    }
    case 0x31: {
        const Target target = imageTarget(sub);
        if (target != Target::None)
            afterEntering(target);
        return target;
    }
    case 0x32:
    case 0x33: {
        const Target target = imageTarget(sub);
        if (target == Target::None)
            return target;
        if (m_current != target) {
            *errors << QStringLiteral("%1 of the %2 image outside its sequence").arg(hex(command), targetName(target));
        } else if (command == 0x32) {
            if (m_phase != Phase::Header && m_phase != Phase::Blocks)
                *errors << QStringLiteral("%1 before its header or after its checksum").arg(where(command));
            // Set even after a fault, so a missing header is reported once and not again for every
            // block.
            m_phase = Phase::Blocks;
            ++m_blocks;
        } else if (m_phase != Phase::Blocks) {
            *errors << QStringLiteral("%1 before its data blocks or a second time").arg(where(command));
        } else {
            finish();
        }
        return target;
    }
    case 0x3A:
        // The erase stands where other targets have a header, and moves the phase to Header in the
        // same way.
        afterEntering(Target::Dsp);
        return Target::Dsp;
    case 0x3B:
        if (m_current != Target::Dsp || (m_phase != Phase::Header && m_phase != Phase::Blocks)) {
            *errors << (m_current == Target::Dsp && m_phase == Phase::Done
                            ? QStringLiteral("0x3B after the last DSP block")
                            : QStringLiteral("0x3B outside the DSP sequence or before its erase"));
            return Target::Dsp;
        }
        m_phase = Phase::Blocks;
        // The count alone ends the DSP sequence: block 5957 leaves the phase at Blocks, block 5958
        // makes it Done.
        if (++m_blocks == DspBlocks)
            finish();
        return Target::Dsp;
    case 0x37:
        afterEntering(Target::Mcu);
        return Target::Mcu;
    case 0x38:
        if (m_current != Target::Mcu || (m_phase != Phase::Header && m_phase != Phase::Blocks))
            *errors << QStringLiteral("0x38 outside the MCU sequence or before its header");
        else
            m_phase = Phase::Blocks;
        return Target::Mcu;
    case 0x39: {
        if (m_current == Target::None) {
            *errors << QStringLiteral("0x39 before any target sequence");
            return Target::None;
        }
        // For the MCU the 0x39 is itself the closing frame, so its blocks must still be open. The
        // other targets must already be closed, by 0x33 or by the last 0x3B.
        const bool atEnd = m_current == Target::Mcu ? m_phase == Phase::Blocks : m_phase == Phase::Done;
        if (!atEnd) {
            *errors << QStringLiteral("0x39 before the end of the %1 sequence").arg(targetName(m_current));
            return m_current;
        }
        const unsigned char expectedSub = m_current == Target::A2b ? SubA2b
                                          : m_current == Target::Panel ? SubPanel
                                                                       : SubDspMcu;
        if (sub != expectedSub)
            *errors << QStringLiteral("0x39 with sub-command %1 ends the %2 sequence, which uses %3")
                           .arg(hex(sub), targetName(m_current), hex(expectedSub));
        if (m_current == Target::Mcu)
            finish();
        const Target last = finalTarget();
        // With the mask 0x11, a 0x39 after the A2B image is refused because the MCU is still due,
        // and the attempt stays open.
        if (last != Target::None && last != m_current) {
            *errors << QStringLiteral("0x39 after the %1 sequence ends the update, while the mask %2 also names the %3 image")
                           .arg(targetName(m_current), hex(m_mask), targetName(last));
            return m_current;
        }
        m_completes = m_completed = true;
        return m_current;
    }
    default:
        return Target::None;
    }
}
