#pragma once
// Runs one libcurl transfer on the Qt event loop: curl's sockets are watched by socket notifiers and
// its timer is a QTimer, so no thread of our own waits on the network.

#include <QObject>
#include <QTimer>

#include <curl/curl.h>

#include <unordered_map>

class QSocketNotifier;

class CurlQtDriver : public QObject
{
    Q_OBJECT
public:
    explicit CurlQtDriver(QObject *parent = nullptr);
    ~CurlQtDriver() override;

    // Starts the transfer of easy (still owned by the caller, who keeps it until finished or stop).
    // False when curl refuses it; finished() then never comes.
    bool start(CURL *easy);
    // Ends the transfer in flight, if any, without finished().
    void stop();
    bool running() const { return easy != nullptr; }

signals:
    // curl has run and may have called the transfer's callbacks.
    void advanced();
    // The transfer has ended with result; delivered from the event loop, never from inside curl.
    void finished(CURLcode result);

private:
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    static int onSocket(CURL *easy, curl_socket_t socket, int what, void *driver, void *socketData);
    static int onTimer(CURLM *multi, long timeoutMs, void *driver);
    void watch(curl_socket_t socket, int what);
    void setNotifier(QSocketNotifier *&notifier, curl_socket_t socket, int type, bool wanted);
    // Lets curl act on a socket event (or on its timer with CURL_SOCKET_TIMEOUT).
    void act(curl_socket_t socket, int events);

    CURLM *multi;
    CURL *easy = nullptr;
    QTimer timer;
    std::unordered_map<curl_socket_t, Watch> watches;
};
