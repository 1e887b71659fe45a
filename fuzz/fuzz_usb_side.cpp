// Feeds arbitrary bytes as a virtual device's USB side file: what is accepted never carries a
// control character or a line break into a port or serial, and nothing is accepted past 4 KiB.

#include "VirtualHidFolder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {
bool clean(const QString &value)
{
    return std::none_of(value.begin(), value.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    VirtualHidFolder::UsbSide side;
    if (!VirtualHidFolder::parseUsbSide(bytes, &side))
        return 0;
    if (bytes.size() > VirtualHidFolder::MaxUsbFileSize || !clean(side.port) || !clean(side.serialNumber)
        || side.port.size() + side.serialNumber.size() > bytes.size())
        __builtin_trap();
    return 0;
}
