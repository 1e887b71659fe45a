/*
 * Parses one HTTP/1.x response from pieces of any size, keeping an unfinished head or chunk line
 * between calls. feed() gives bytes to the head step until a final status arrives, then to the
 * body step; each reports how much it used, so the rest goes to the next step. Body bytes go
 * straight to the bodyReceived callback and are not stored. Done, Stopped and Failed are end
 * states that nothing resets, so each response needs its own parser. connectionClosed() must
 * follow the last feed(), because a body that is neither sized nor chunked completes only there.
 */
#include "HttpResponseParser.h"

#include <QList>

#include <cstring>

namespace {

// Status codes whose answers never carry a body.
bool hasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// A non-empty run of decimal digits, short enough not to overflow; -1 otherwise.
qint64 decimalValue(const QByteArray &text)
{
    // Eighteen digits stay below 10^18 and fit a qint64; nineteen might not. Signs and inner
    // spaces fail in the loop.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A non-empty run of hexadecimal digits, short enough not to overflow; -1 otherwise.
qint64 hexValue(const QByteArray &text)
{
    // Fifteen hex digits fill at most 60 bits, so the value cannot reach the sign bit; sixteen
    // could.
    if (text.isEmpty() || text.size() > 15)
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

void HttpResponseParser::feed(const char *data, qint64 size)
{
    // Each successful step uses at least one byte, so the loop ends. A negative result means the
    // step has already set Failed or Stopped.
    while (size > 0 && (current == State::Head || current == State::Body)) {
        const qint64 used = current == State::Head ? consumeHead(data, size) : consumeBody(data, size);
        if (used < 0)
            return;
        data += used;
        size -= used;
    }
}

void HttpResponseParser::connectionClosed()
{
    // Only this kind of body takes the close as its end. A sized body with 60 of 100 bytes, or
    // chunks without their trailer, fails below; a state that is already final stays as it is.
    if (current == State::Body && bodyKind == BodyKind::UntilClose) {
        current = State::Done;
        return;
    }
    if (current == State::Head && head.isEmpty())
        fail(QStringLiteral("the connection closed without an answer"));
    else if (current == State::Head || current == State::Body)
        fail(QStringLiteral("the connection closed before the end of the answer"));
}

qint64 HttpResponseParser::consumeHead(const char *data, qint64 size)
{
    // The head ends with an empty line; a line may end with CRLF or a bare LF.
    const int scanFrom = qMax(0, head.size() - 2);
    // Room is at least 1 here, since a head that reaches the limit without its end has already
    // failed.
    const qint64 room = MaxHeadBytes - head.size();
    const qint64 taken = qMin(size, room);
    head.append(data, int(taken));
    int end = -1;
    // The scan starts two bytes back because the blank line may be split between calls: with
    // "\n\r" already held and "\n" arriving now, the match begins at the old "\n".
    for (int i = scanFrom; i < head.size() && end < 0; ++i) {
        if (head.at(i) != '\n')
            continue;
        if (i + 1 < head.size() && head.at(i + 1) == '\n')
            end = i + 2;
        else if (i + 2 < head.size() && head.at(i + 1) == '\r' && head.at(i + 2) == '\n')
            end = i + 3;
    }
    if (end < 0) {
        if (head.size() >= MaxHeadBytes) {
            fail(QStringLiteral("the answer's headers are longer than %1 bytes").arg(MaxHeadBytes));
            return -1;
        }
        return taken;
    }
    // Bytes past the blank line belong to the body or the next head and are given back. With 100
    // bytes held, 50 taken and the end at 120, 30 are surplus and 20 count as used.
    const qint64 used = taken - (head.size() - end);
    head.truncate(end);
    if (!parseHead())
        return -1;
    head.clear();
    // The state stays Head after an interim answer, so feed() parses the following bytes as a new
    // head.
    if (statusCode < 200) {
        // An interim answer: the real one follows. Interim heads together stay under the head limit.
        interimBytes += end;
        if (interimBytes >= MaxHeadBytes) {
            fail(QStringLiteral("the answer's headers are longer than %1 bytes").arg(MaxHeadBytes));
            return -1;
        }
        return used;
    }
    startBody();
    return used;
}

bool HttpResponseParser::parseHead()
{
    // Values from an interim head must not leak into the final one, so all of them start afresh.
    statusCode = 0;
    length = -1;
    chunked = false;
    otherTransferCoding = false;
    locationValue.clear();

    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = lines.first().trimmed();
    // "HTTP/1.1 200 OK": the version, then exactly three digits.
    const int space = statusLine.indexOf(' ');
    const QByteArray code = space < 0 ? QByteArray() : statusLine.mid(space + 1, 3);
    // The code must end the line or be followed by a space: "HTTP/1.1 200" has its space at 8 and
    // size 12, which passes, while "HTTP/1.1 2000" is refused.
    const bool codeEnds = space >= 0
        && (statusLine.size() == space + 4 || (statusLine.size() > space + 4 && statusLine.at(space + 4) == ' '));
    if (!statusLine.startsWith("HTTP/1.") || code.size() != 3 || !codeEnds || decimalValue(code) < 100) {
        fail(QStringLiteral("the answer does not start with an HTTP status line"));
        return false;
    }
    statusCode = int(decimalValue(code));
    // Checked before the interim handling, which would otherwise wait for another HTTP head
    // although the connection now speaks a different protocol.
    if (statusCode == 101) {
        fail(QStringLiteral("the server switched protocols"));
        return false;
    }
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray headerLine = lines.at(i);
        if (headerLine.endsWith('\r'))
            headerLine.chop(1);
        // The closing blank line and the empty piece that split() leaves after the last LF both
        // end up here.
        if (headerLine.isEmpty())
            continue;
        if (!parseHeader(headerLine))
            return false;
    }
    return true;
}

bool HttpResponseParser::parseHeader(const QByteArray &headerLine)
{
    if (headerLine.startsWith(' ') || headerLine.startsWith('\t'))
        return true;  // a folded continuation of a header this parser does not read
    const int colon = headerLine.indexOf(':');
    if (colon <= 0) {
        fail(QStringLiteral("malformed header line in the answer"));
        return false;
    }
    const QByteArray name = headerLine.left(colon).trimmed().toLower();
    const QByteArray value = headerLine.mid(colon + 1).trimmed();
    if (name == "content-length") {
        const qint64 parsed = decimalValue(value);
        // A repeated header is accepted when it gives the same number; 10 followed by 12 is
        // refused, as the end of the body would be ambiguous.
        if (parsed < 0 || (length >= 0 && parsed != length)) {
            fail(QStringLiteral("invalid Content-Length in the answer"));
            return false;
        }
        length = parsed;
    } else if (name == "transfer-encoding") {
        // The last coding decides: chunked is read, anything else runs to the end of the connection.
        const QByteArray last = value.mid(value.lastIndexOf(',') + 1).trimmed().toLower();
        // For "gzip, chunked" the text after the last comma is "chunked"; without a comma
        // lastIndexOf() gives -1 and the whole value is compared.
        chunked = last == "chunked";
        otherTransferCoding = !chunked;
    } else if (name == "location" && locationValue.isEmpty()) {
        locationValue = value;
    }
    return true;
}

void HttpResponseParser::startBody()
{
    // The order matters: a status without a body overrides every header, and a transfer coding
    // overrides Content-Length, whose value is dropped so that contentLength() reports -1.
    if (hasNoBody(statusCode)) {
        bodyKind = BodyKind::None;
        length = 0;
    } else if (chunked || otherTransferCoding) {
        bodyKind = chunked ? BodyKind::Chunked : BodyKind::UntilClose;
        length = -1;
        chunkPart = ChunkPart::Size;
    } else if (length >= 0) {
        bodyKind = BodyKind::Sized;
        remaining = length;
    } else {
        bodyKind = BodyKind::UntilClose;
    }
    current = State::Body;
    // The callback runs before the check for an empty body, so it also sees answers without one,
    // and its refusal gives Stopped rather than Done.
    if (headReceived && !headReceived()) {
        current = State::Stopped;
        return;
    }
    if (bodyKind == BodyKind::None || (bodyKind == BodyKind::Sized && remaining == 0))
        current = State::Done;
}

qint64 HttpResponseParser::consumeBody(const char *data, qint64 size)
{
    switch (bodyKind) {
    case BodyKind::Sized: {
        // Bytes beyond the announced length are left unused; feed() drops them once the state is
        // Done.
        const qint64 taken = qMin(size, remaining);
        if (!deliver(data, taken))
            return -1;
        remaining -= taken;
        if (remaining == 0)
            current = State::Done;
        return taken;
    }
    case BodyKind::UntilClose:
        return deliver(data, size) ? size : -1;
    case BodyKind::Chunked:
        return consumeChunked(data, size);
    case BodyKind::None:
        break;
    }
    current = State::Done;
    return size;
}

qint64 HttpResponseParser::consumeChunked(const char *data, qint64 size)
{
    bool complete = false;
    switch (chunkPart) {
    case ChunkPart::Size: {
        const qint64 used = collectLine(data, size, MaxChunkLineBytes, complete);
        if (used < 0 || !complete)
            return used;
        const int extension = line.indexOf(';');
        // Chunk extensions are cut off: "1A;x=1" gives 26. An empty size line gives -1 and fails.
        const qint64 chunkSize = hexValue((extension < 0 ? line : line.left(extension)).trimmed());
        line.clear();
        if (chunkSize < 0) {
            fail(QStringLiteral("invalid chunk size in the answer"));
            return -1;
        }
        remaining = chunkSize;
        trailerBytes = 0;
        // Size 0 marks the last chunk, so Data is entered only with bytes still to come.
        chunkPart = chunkSize == 0 ? ChunkPart::Trailer : ChunkPart::Data;
        return used;
    }
    case ChunkPart::Data: {
        const qint64 taken = qMin(size, remaining);
        if (!deliver(data, taken))
            return -1;
        remaining -= taken;
        if (remaining == 0)
            chunkPart = ChunkPart::DataEnd;
        return taken;
    }
    case ChunkPart::DataEnd: {
        // With a limit of 0 just a CRLF or a bare LF gets through, and the line is left empty for
        // the next size.
        const qint64 used = collectLine(data, size, 0, complete);
        if (used < 0 || !complete)
            return used;
        if (!line.isEmpty()) {
            fail(QStringLiteral("a chunk of the answer is longer than its size"));
            return -1;
        }
        chunkPart = ChunkPart::Size;
        return used;
    }
    case ChunkPart::Trailer: {
        // Trailer lines share one budget, each charged its length plus 2 for the line end, so many
        // short lines cannot go on without limit. The lines are dropped, and an empty one ends the
        // response.
        const qint64 used = collectLine(data, size, MaxHeadBytes - trailerBytes, complete);
        if (used < 0 || !complete)
            return used;
        trailerBytes += line.size() + 2;
        if (line.isEmpty())
            current = State::Done;
        line.clear();
        return used;
    }
    }
    return -1;
}

qint64 HttpResponseParser::collectLine(const char *data, qint64 size, int maxBytes, bool &complete)
{
    const void *newline = std::memchr(data, '\n', size_t(size));
    const qint64 used = newline ? static_cast<const char *>(newline) - data + 1 : size;
    complete = newline != nullptr;
    // The LF counts as used but is not stored in the line.
    const qint64 lineBytes = complete ? used - 1 : used;
    // A CR before the LF is not part of the line, so one byte more is allowed for it.
    if (line.size() + lineBytes > maxBytes + 1) {
        fail(QStringLiteral("a line of the answer is longer than %1 bytes").arg(maxBytes));
        return -1;
    }
    line.append(data, int(lineBytes));
    // The CR is looked for in the collected line, not in this piece, because it may have come with
    // an earlier call.
    if (complete && line.endsWith('\r'))
        line.chop(1);
    // The extra byte was no CR: with a limit of 1024, 1025 bytes pass the first check but are
    // accepted only if the last is a CR.
    if (line.size() > maxBytes && complete) {
        fail(QStringLiteral("a line of the answer is longer than %1 bytes").arg(maxBytes));
        return -1;
    }
    return used;
}

bool HttpResponseParser::deliver(const char *data, qint64 size)
{
    // Counted before the callback, so bodyBytes() read inside it includes this piece, even one it
    // refuses. Without a callback the bytes are counted and dropped.
    received += size;
    if (bodyReceived && !bodyReceived(data, size)) {
        current = State::Stopped;
        return false;
    }
    return true;
}

void HttpResponseParser::fail(const QString &reason)
{
    current = State::Failed;
    error = reason;
}
