#pragma once
// The firmware file the write benchmarks use: a whole DSP image and a small MCU section (5,965
// answered frames).

#include <QByteArray>

inline QByteArray benchDspMcuFile()
{
    QByteArray file("WDSP");
    for (int i = 4; i < 0x40000; ++i)
        file += char((i * 11) & 0x3F);
    file += "WMCU";
    for (int i = 0; i < 104; ++i)
        file += char(i & 0x3F);
    return file;
}
