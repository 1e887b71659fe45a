#pragma once
// A fast 64-bit checksum of a file's bytes, to tell whether a file written without a flush reached
// the disk whole (not short, not zero-filled, not torn). Not meant to withstand deliberate tampering.

#include <QByteArray>
#include <QtGlobal>

class FileSum
{
public:
    void add(const char *data, qint64 length);
    quint64 value() const;

    // Size and sum of the file name in the open folder parent, never through a link: a symbolic
    // link is summed by its target text. False when it cannot be read.
    static bool ofFileAt(int parent, const QByteArray &name, qint64 *size, quint64 *sum);

private:
    void mix(quint64 word);

    quint64 state = 0x243f6a8885a308d3ULL;
    quint64 total = 0;
    unsigned char tail[8] = {};
    int tailLength = 0;
};
