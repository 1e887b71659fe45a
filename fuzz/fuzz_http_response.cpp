// Feeds arbitrary bytes as the answer on a download connection to the HTTP answer reader.
// Byte 0 picks the piece size the bytes arrive in, so every split point of a line gets tried.

#include "HttpResponseParser.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = size_t(data[0] % 17) + 1;
    ++data;
    --size;

    HttpResponseParser answer;
    qint64 delivered = 0;
    answer.headReceived = [&answer] { return answer.status() >= 200 && answer.status() <= 999; };
    answer.bodyReceived = [&delivered](const char *, qint64 count) {
        if (count <= 0)
            std::abort();  // never an empty piece
        delivered += count;
        return true;
    };
    while (size > 0 && answer.state() <= HttpResponseParser::State::Body) {
        const size_t count = size < piece ? size : piece;
        answer.feed(reinterpret_cast<const char *>(data), qint64(count));
        data += count;
        size -= count;
    }
    answer.connectionClosed();

    // A sized body never delivers more than it announced.
    if (delivered != answer.bodyBytes()
        || (answer.contentLength() >= 0 && answer.state() == HttpResponseParser::State::Done
            && delivered != answer.contentLength()))
        std::abort();
    return 0;
}
