#pragma once
// A fast 64-bit checksum of a file's bytes, to tell whether a file written without a flush reached
// the disk whole (not short, not zero-filled, not torn). Not meant to withstand deliberate tampering.

#include <QByteArray>
#include <QtGlobal>

class FileSum
{
public:
    // How the bytes are mixed. Serial, the kind the first journals hold, takes one word after the
    // other; Lanes mixes four independent words at a time and is several times faster. A sum is
    // only ever compared with one of its own kind.
    enum class Kind { Serial = 1, Lanes = 2 };

    explicit FileSum(Kind kind = Kind::Lanes);
    void add(const char *data, qint64 length);
    quint64 value() const;

    // Size and sum of the file name in the open folder parent, never through a link: a symbolic
    // link is summed by its target text. False when it cannot be read.
    static bool ofFileAt(int parent, const QByteArray &name, qint64 *size, quint64 *sum, Kind kind = Kind::Lanes);

private:
    static constexpr int LaneCount = 4;
    void mixBlock(const unsigned char *block);

    Kind kind;
    int blockBytes;
    quint64 state[LaneCount];
    quint64 total = 0;
    unsigned char tail[8 * LaneCount] = {};
    int tailLength = 0;
};
