/*
 * Installs a Qt message handler for the lifetime of one object and keeps the text of each message,
 * whatever its type, before passing it to the previous handler. The handler finds the object
 * through a static pointer, so captures must not overlap. A mutex guards the list, since messages
 * may come from several threads.
 */
#pragma once
// Collects the debug lines written while it exists (they still reach the normal output).

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

class LogCapture
{
public:
    LogCapture()
    {
        active = this;
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        active = nullptr;
    }

    QStringList lines() const
    {
        QMutexLocker lock(&mutex);
        return captured;
    }
    bool contains(const QString &text) const { return !lines().filter(text).isEmpty(); }
    int count(const QString &text) const { return lines().filter(text).size(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (active) {
            QMutexLocker lock(&active->mutex);
            active->captured << message;
        }
        if (active && active->previous)
            active->previous(type, context, message);
    }

    static inline LogCapture *active = nullptr;
    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QStringList captured;
};
