// Feeds arbitrary bytes, as a console command's output or an identifier file's content, to the
// cleaning of the machine identifier and to the identifier built from it.

#include "machineid.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char *>(data), int(size));
    const QString processor = cleanCommandOutput(output, QStringLiteral("wmic cpu get processorid"));
    const QString board = cleanCommandOutput(output, QStringLiteral("wmic csproduct get uuid"));
    const QString identifier = machineIdFromParts(processor, board);
    if (!processor.isEmpty() && identifier.size() != 32)
        __builtin_trap();
    return 0;
}
