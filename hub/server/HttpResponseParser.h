#pragma once
// Reads one HTTP/1.1 response from the bytes of a connection: the status, the headers a download
// needs and the body, whether sized, chunked or ended by the end of the connection.

#include <QByteArray>
#include <QString>

#include <functional>

class HttpResponseParser
{
public:
    // Largest status line plus headers (and largest chunk trailer) accepted.
    static constexpr int MaxHeadBytes = 64 * 1024;
    // Longest chunk-size line accepted.
    static constexpr int MaxChunkLineBytes = 1024;

    enum class State { Head, Body, Done, Stopped, Failed };

    // Called once the final head has arrived; returning false stops the response there (Stopped).
    std::function<bool()> headReceived;
    // Called with each piece of the body; returning false stops the response there (Stopped).
    std::function<bool(const char *data, qint64 size)> bodyReceived;

    // Consumes the next bytes of the connection. Bytes after the end of the response are ignored.
    void feed(const char *data, qint64 size);
    // The connection has ended: a body that runs to the end of the connection is now complete;
    // any other response not yet complete has failed.
    void connectionClosed();

    State state() const { return current; }
    int status() const { return statusCode; }
    // Body length from Content-Length; -1 when the body is chunked or ends with the connection.
    qint64 contentLength() const { return length; }
    // The Location header, as sent.
    QByteArray location() const { return locationValue; }
    // Body bytes handed over so far.
    qint64 bodyBytes() const { return received; }
    QString errorText() const { return error; }

private:
    enum class BodyKind { None, Sized, Chunked, UntilClose };
    enum class ChunkPart { Size, Data, DataEnd, Trailer };

    qint64 consumeHead(const char *data, qint64 size);
    bool parseHead();
    bool parseHeader(const QByteArray &line);
    void startBody();
    qint64 consumeBody(const char *data, qint64 size);
    qint64 consumeChunked(const char *data, qint64 size);
    // Collects one CRLF-ended line into `line`; the number of bytes used, or -1 when the line
    // grows past maxBytes. `complete` tells whether the line's end was seen.
    qint64 collectLine(const char *data, qint64 size, int maxBytes, bool &complete);
    bool deliver(const char *data, qint64 size);
    void fail(const QString &reason);

    State current = State::Head;
    BodyKind bodyKind = BodyKind::None;
    ChunkPart chunkPart = ChunkPart::Size;
    QByteArray head;
    QByteArray line;
    int trailerBytes = 0;
    int interimBytes = 0;
    int statusCode = 0;
    qint64 length = -1;
    bool chunked = false;
    bool otherTransferCoding = false;
    QByteArray locationValue;
    qint64 remaining = 0;  // of the sized body or the current chunk
    qint64 received = 0;
    QString error;
};
