// The HTTP answer reader of downloads: sized, chunked and close-ended bodies, interim answers,
// redirects and malformed or oversized answers, each fed whole, in odd pieces and byte by byte.

#include "HttpResponseParser.h"

#include <QtTest>

using State = HttpResponseParser::State;
// Lets the state travel through the QVariant columns of the test table. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(HttpResponseParser::State)

namespace {

// A copy of all that the parser reports, taken after the last byte. A contentLength of -1 means
// that no length is known.
struct Outcome
{
    State state = State::Head;
    int status = 0;
    qint64 contentLength = -1;
    QByteArray body;
    QByteArray location;
    QString error;
};

// Feeds the bytes in pieces of the given size, then ends the connection when asked to.
Outcome read(const QByteArray &bytes, int piece, bool close)
{
    HttpResponseParser answer;
    Outcome outcome;
    // Returning false refuses the body, so a status of 300 or more ends in Stopped. The lambda may
    // refer to the parser because both live in this function.
    answer.headReceived = [&answer] { return answer.status() < 300; };
    // The body can arrive in several calls, so the parts are appended; returning true asks for
    // more.
    answer.bodyReceived = [&outcome](const char *data, qint64 size) {
        outcome.body.append(data, int(size));
        return true;
    };
    // Feeding ends at the first final state, which relies on Head and Body coming before the
    // others in the enum. The last piece may be shorter: 43 bytes in sevens are six full pieces
    // and one single byte.
    for (int at = 0; at < bytes.size() && answer.state() <= State::Body; at += piece)
        answer.feed(bytes.constData() + at, qMin(piece, bytes.size() - at));
    // For a body without a length the closing is what completes it, while a sized or chunked body
    // that is still short turns into Failed.
    if (close)
        answer.connectionClosed();
    outcome.state = answer.state();
    outcome.status = answer.status();
    outcome.contentLength = answer.contentLength();
    outcome.location = answer.location();
    outcome.error = answer.errorText();
    return outcome;
}

} // namespace

class HttpResponseParserTest : public QObject
{
    Q_OBJECT
private slots:
    // The expected status also shows when it is set: it stays 0 until the whole head has been
    // read, even if the status line was complete, and it keeps its value when a header or the body
    // fails later.
    void answers_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("close");  // the server ends the connection after the bytes
        QTest::addColumn<State>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        QTest::newRow("sized") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello") << false
                               << State::Done << 200 << QByteArray("hello");
        QTest::newRow("bytes after a sized body are ignored")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello") << false << State::Done << 200
            << QByteArray("he");
        QTest::newRow("empty sized body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false
                                          << State::Done << 200 << QByteArray();
        // The last coding decides, in any letter case. Chunk sizes are hexadecimal, so A is ten
        // bytes and the body is 5 + 10 = 15 bytes; the extension after the semicolon and the
        // trailer line are not part of it.
        QTest::newRow("chunked, extensions and trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
                          "5;name=x\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n")
            << false << State::Done << 200 << QByteArray("hello0123456789");
        // If the length counted, the parser would still be waiting for 99 bytes.
        QTest::newRow("chunked wins over a length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
            << false << State::Done << 200 << QByteArray("abc");
        // Lines ending in a bare LF are accepted too.
        QTest::newRow("body until the connection ends") << QByteArray("HTTP/1.0 200 OK\n\nall of it") << true
                                                        << State::Done << 200 << QByteArray("all of it");
        // Each interim head is dropped and reading starts again, so the reported status is that of
        // the third head.
        QTest::newRow("interim answers before the real one")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz")
            << false << State::Done << 200 << QByteArray("z");
        // The status alone rules out a body, so the parser must not wait for the seven announced
        // bytes.
        QTest::newRow("no body for 204") << QByteArray("HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n")
                                         << false << State::Done << 204 << QByteArray();
        QTest::newRow("redirect stops before its body")
            << QByteArray("HTTP/1.1 302 Found\r\nLocation: /next?a=1\r\nContent-Length: 4\r\n\r\nmove") << false
            << State::Stopped << 302 << QByteArray();

        // What arrived before the cut has already gone to the receiver. A caller therefore holds
        // partial data after Failed and must not take it for a full download.
        QTest::newRow("sized body cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc") << true
                                              << State::Failed << 200 << QByteArray("abc");
        QTest::newRow("chunked body cut short") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")
                                                << true << State::Failed << 200 << QByteArray("ab");
        QTest::newRow("closed before any answer") << QByteArray() << true << State::Failed << 0 << QByteArray();
        QTest::newRow("closed inside the head") << QByteArray("HTTP/1.1 200 OK\r\nContent-") << true << State::Failed
                                                << 0 << QByteArray();
        QTest::newRow("not HTTP") << QByteArray("<html>captive portal</html>\r\n\r\n") << false << State::Failed << 0
                                  << QByteArray();
        QTest::newRow("status of two digits") << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << false << State::Failed << 0
                                              << QByteArray();
        QTest::newRow("status of four digits") << QByteArray("HTTP/1.1 2000\r\n\r\n") << false << State::Failed << 0
                                               << QByteArray();
        // Unlike 100 and 103, this interim status is not skipped, because what follows would no
        // longer be HTTP.
        QTest::newRow("protocol switch") << QByteArray("HTTP/1.1 101 Switching\r\n\r\n") << false << State::Failed
                                         << 101 << QByteArray();
        QTest::newRow("header without a colon") << QByteArray("HTTP/1.1 200 OK\r\nBroken\r\n\r\n") << false
                                                << State::Failed << 200 << QByteArray();
        QTest::newRow("negative length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n") << false
                                         << State::Failed << 200 << QByteArray();
        // Contradicting lengths leave the end of the body unclear, so nothing is delivered at all.
        QTest::newRow("two different lengths")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab") << false
            << State::Failed << 200 << QByteArray();
        QTest::newRow("length past 64 bits") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n")
                                             << false << State::Failed << 200 << QByteArray();
        QTest::newRow("chunk size not hex")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << false << State::Failed
            << 200 << QByteArray();
        // A one and fifteen zeros in hexadecimal is 2 to the power of 60, the first value that
        // needs 61 bits.
        QTest::newRow("chunk size past 60 bits")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n") << false
            << State::Failed << 200 << QByteArray();
        // After the two announced bytes a line end must follow, but the letter c comes. The two
        // good bytes were delivered by then.
        QTest::newRow("chunk longer than its size")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n") << false
            << State::Failed << 200 << QByteArray("ab");
        // The number stays zero however many digits come, so a check of its value would not catch
        // this; the length of the line has to be limited.
        QTest::newRow("endless chunk-size line")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + QByteArray(5000, '0') << false
            << State::Failed << 200 << QByteArray();
        QTest::newRow("endless head") << QByteArray("HTTP/1.1 200 OK\r\n") + QByteArray(70000, 'h') << false
                                      << State::Failed << 0 << QByteArray();
        // Each head is short and valid on its own, but 3000 of 25 bytes make 75,000. The limit
        // therefore has to count them together and not restart with each head.
        QTest::newRow("endless interim answers") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(3000) << false
                                                 << State::Failed << 100 << QByteArray();
        // The same for the trailer: 12,000 short lines of 6 bytes make 72,000.
        QTest::newRow("endless trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n")
                   + QByteArray("X: y\r\n").repeated(12000)
            << false << State::Failed << 200 << QByteArray();
    }
    void answers()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, close);
        QFETCH(State, state);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        // The cuts fall in different places each time, with single bytes splitting even CR from
        // LF, and the outcome must not change. qMax keeps the step above zero for the row without
        // bytes.
        for (const int piece : {qMax(1, bytes.size()), 7, 1}) {
            const Outcome outcome = read(bytes, piece, close);
            const QByteArray context = "in pieces of " + QByteArray::number(piece);
            QVERIFY2(outcome.state == state, context + ": " + outcome.error.toUtf8());
            QVERIFY2(outcome.status == status, context);
            QVERIFY2(outcome.body == body, context);
            // Checks both directions: a failure has an error text, and any other state has none.
            QVERIFY2((state == State::Failed) == !outcome.error.isEmpty(), context);
        }
    }

    void headersADownloadNeeds()
    {
        // Header names match in any letter case, and the escape %20 is passed on undecoded.
        const Outcome redirect = read("HTTP/1.1 301 Moved\r\nlocation:  https://h/x%20y \r\nLocation: /second\r\n\r\n", 5, false);
        QCOMPARE(redirect.location, QByteArray("https://h/x%20y"));  // the first one, trimmed
        // A length is reported only when the body is sized; chunked and close-ended answers keep
        // -1, so a caller cannot work out a percentage from them.
        QCOMPARE(read("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\nabc", 4, false).contentLength, 3);
        QCOMPARE(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 4, false).contentLength, -1);
        QCOMPARE(read("HTTP/1.1 200 OK\r\n\r\nrest", 4, true).contentLength, -1);
    }

    // No headReceived is set here, so this also covers a parser that has only a body receiver.
    void receiverCanStopTheBody()
    {
        HttpResponseParser answer;
        QByteArray body;
        answer.bodyReceived = [&body](const char *data, qint64 size) {
            body.append(data, int(size));
            // The fourth byte is stored before the refusal, so the body ends as 0123.
            return body.size() < 4;  // a full disk after four bytes
        };
        const QByteArray bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
        // Unlike read(), this loop goes on after the stop, so the six remaining digits must be
        // swallowed without reaching the receiver.
        for (const char byte : bytes)
            answer.feed(&byte, 1);
        QCOMPARE(answer.state(), State::Stopped);
        QCOMPARE(body, QByteArray("0123"));
        // Only 4 of 10 bytes were taken, yet the closing must not turn a deliberate stop into a
        // failure.
        answer.connectionClosed();
        QCOMPARE(answer.state(), State::Stopped);
    }
};

// The parser is fed from memory and needs no event loop, so no application object is created.
QTEST_APPLESS_MAIN(HttpResponseParserTest)
#include "tst_httpresponseparser.moc"
