/*
 * Joins a curl multi handle to the Qt event loop, one transfer at a time. curl announces the
 * sockets and the timeout it wants through onSocket() and onTimer(), which set up notifiers and
 * the timer; when one of these fires, act() lets curl continue. act() then emits advanced() and,
 * once curl reports the transfer done, detaches it and queues finished().
 */
#include "CurlQtDriver.h"

#include <QPointer>
#include <QSocketNotifier>

#include <mutex>

CurlQtDriver::CurlQtDriver(QObject *parent)
    : QObject(parent)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlQtDriver::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlQtDriver::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlQtDriver::~CurlQtDriver()
{
    // The transfer must leave the multi handle before that is cleaned up, and its socket callbacks
    // still need the members of this object.
    stop();
    curl_multi_cleanup(multi);
}

bool CurlQtDriver::start(CURL *transfer)
{
    stop();
    if (curl_multi_add_handle(multi, transfer) != CURLM_OK)
        return false;
    easy = transfer;
    return true;
}

void CurlQtDriver::stop()
{
    if (!easy)
        return;
    // Closes the transfer's sockets, which removes their notifiers through onSocket.
    curl_multi_remove_handle(multi, easy);
    easy = nullptr;
    timer.stop();
}

int CurlQtDriver::onSocket(CURL *, curl_socket_t socket, int what, void *driver, void *)
{
    static_cast<CurlQtDriver *>(driver)->watch(socket, what);
    return 0;
}

int CurlQtDriver::onTimer(CURLM *, long timeoutMs, void *driver)
{
    // curl must not be called from here: a due timer runs from the event loop.
    QTimer &timer = static_cast<CurlQtDriver *>(driver)->timer;
    // curl passes -1 to cancel its timer. A timeout of 0 fires on the next pass of the event loop,
    // and longer ones are capped at one day, which fits an int.
    if (timeoutMs < 0)
        timer.stop();
    else
        timer.start(int(qMin(timeoutMs, long(24 * 3600 * 1000))));
    return 0;
}

void CurlQtDriver::watch(curl_socket_t socket, int what)
{
    Watch &entry = watches[socket];
    const bool remove = what == CURL_POLL_REMOVE;
    // CURL_POLL_INOUT contains both bits, so it keeps both notifiers; a later CURL_POLL_IN drops
    // only the write one.
    setNotifier(entry.read, socket, QSocketNotifier::Read, !remove && (what & CURL_POLL_IN));
    setNotifier(entry.write, socket, QSocketNotifier::Write, !remove && (what & CURL_POLL_OUT));
    if (remove)
        watches.erase(socket);
}

void CurlQtDriver::setNotifier(QSocketNotifier *&notifier, curl_socket_t socket, int type, bool wanted)
{
    if (wanted && !notifier) {
        notifier = new QSocketNotifier(socket, QSocketNotifier::Type(type), this);
        const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        connect(notifier, &QSocketNotifier::activated, this, [this, socket, events] { act(socket, events); });
    } else if (!wanted && notifier) {
        // It may be the notifier whose signal is being handled: it goes once that is over.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
}

void CurlQtDriver::act(curl_socket_t socket, int events)
{
    // An event may still arrive after stop(); without a transfer there is nothing to drive.
    if (!easy)
        return;
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    // A receiver of advanced() may delete this driver or call stop(), so both are checked before
    // any member is used again.
    const QPointer<CurlQtDriver> alive(this);
    emit advanced();
    if (!alive || !easy)
        return;
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != easy)
            continue;
        // The result is copied first because removing the handle in stop() invalidates the
        // message.
        const CURLcode result = message->data.result;
        stop();
        // Outside this call chain: the receiver may delete the transfer, or this driver.
        QMetaObject::invokeMethod(this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
        return;
    }
}
