#pragma once
// Holds one network reply to a size cap and a time bound: collects its body and aborts it when either
// is passed, so that no server can make the hub wait or grow without end.

#include <QByteArray>
#include <QObject>
#include <QTimer>

class QNetworkReply;

class ReplyLimit : public QObject
{
    Q_OBJECT
public:
    // Attaches a limit to the reply (as its child, so it goes with the reply). A timeout of 0 or less
    // means no time bound. Call before anything else reads the reply.
    static ReplyLimit *attach(QNetworkReply *reply, qint64 maxBytes, int timeoutMs);

    // The body received so far (everything, once the reply has finished); empty after an overflow.
    QByteArray body();
    // The answer announced or sent more than maxBytes; the reply was aborted.
    bool tooLarge() const { return overflow; }
    // The time bound passed before the reply finished; the reply was aborted.
    bool timedOut() const { return expired; }

private:
    ReplyLimit(QNetworkReply *reply, qint64 maxBytes, int timeoutMs);
    void take();
    void checkAnnouncedLength();
    void stop(bool &reason);

    QNetworkReply *reply;
    qint64 maxBytes;
    QByteArray data;
    QTimer timer;
    bool overflow = false;
    bool expired = false;
};
