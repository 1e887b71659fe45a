#pragma once
// The small firmware file the device tests write: one MCU section of 104 bytes, 108 bytes in all.

#include <QByteArray>

inline QByteArray mcuFile108()
{
    QByteArray file("WMCU");
    for (int i = 0; i < 104; ++i)
        file += char((i * 7 + 3) & 0x3F);
    return file;
}
