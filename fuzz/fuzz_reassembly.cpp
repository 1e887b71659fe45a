// Feeds arbitrary input report sequences to the answer reassembly.
// Byte 0 picks the frame start tag; the rest is cut into 64-byte report data blocks.

#include "BufDataProce.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    BufDataProce buffer((data[0] & 1) ? 0xFF : 0x7C);
    ++data;
    --size;

    unsigned char report[BufDataProce::ReportDataSize + 1];
    while (size > 0) {
        const size_t count = size < 64 ? size : 64;
        std::memset(report, 0, sizeof report);
        std::memcpy(report + 1, data, count);
        data += count;
        size -= count;

        if (buffer.takeReport(report)) {
            // A complete frame always fits the receive buffer and ends the collection.
            if (buffer.answerPayload().size() != buffer.replyLength
                || buffer.replyLength + 13 > BufDataProce::ReceiveBufferSize || buffer.collecting())
                std::abort();
        }
        if (buffer.collectedLength() > BufDataProce::ReceiveBufferSize)
            std::abort();
        for (int i = 1; i <= BufDataProce::ReportDataSize; ++i)
            if (report[i] != 0)
                std::abort();
    }
    return 0;
}
