/*
 * Moves a reply's bytes into a buffer of its own as they arrive and aborts the reply when the size
 * cap or the timer is passed. Both cases go through stop(), whose flag tells the caller which
 * limit ended the reply.
 */
#include "ReplyLimit.h"

#include <QNetworkReply>
#include <QNetworkRequest>

ReplyLimit *ReplyLimit::attach(QNetworkReply *reply, qint64 maxBytes, int timeoutMs)
{
    return new ReplyLimit(reply, maxBytes, timeoutMs);
}

ReplyLimit::ReplyLimit(QNetworkReply *reply, qint64 maxBytes, int timeoutMs)
    : QObject(reply), reply(reply), maxBytes(maxBytes)
{
    connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyLimit::checkAnnouncedLength);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyLimit::take);
    connect(reply, &QNetworkReply::finished, &timer, &QTimer::stop);
    if (timeoutMs > 0) {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [this] { stop(expired); });
        timer.start(timeoutMs);
    }
}

QByteArray ReplyLimit::body()
{
    // Picks up bytes still waiting in the reply.
    take();
    return data;
}

void ReplyLimit::take()
{
    if (overflow)
        return;
    const qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return;
    // Tested before reading, so the buffer never exceeds the cap; exactly maxBytes is still
    // accepted.
    if (data.size() + available > maxBytes) {
        stop(overflow);
        return;
    }
    data += reply->read(available);
}

void ReplyLimit::checkAnnouncedLength()
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > maxBytes)
        stop(overflow);
}

void ReplyLimit::stop(bool &reason)
{
    // The flag is set before abort(), which emits finished() at once: handlers of that signal can
    // already ask tooLarge() or timedOut().
    reason = true;
    timer.stop();
    if (&reason == &overflow)
        data.clear();
    if (reply->isRunning())
        reply->abort();
}
