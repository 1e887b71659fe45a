#pragma once
// Background probe that asks a well-known web site for one byte every 2.5 s to tell whether the
// Internet is reachable.

#include <QObject>
#include <QStringList>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class CheckNetworkOnline : public QObject
{
    Q_OBJECT
public:
    static constexpr int ProbeIntervalMs = 2500;

    explicit CheckNetworkOnline(QObject *parent = nullptr);
    ~CheckNetworkOnline() override;

    void start();
    void stop();

    bool isRunning() const { return running; }
    bool isOnline() const { return online; }
    int currentProbeIndex() const { return probeIndex; }
    QStringList addresses() const { return probeUrls; }

    // The addresses probed: ZORIX_PROBE_URLS (comma-separated) or six large public sites.
    static QStringList defaultProbeUrls();

signals:
    void sig_netStatusChanged(bool state);

private:
    void probe();
    void evaluate(QNetworkReply *reply);

    bool running = false;
    bool online = false;
    QTimer *probeTimer = nullptr;
    QNetworkAccessManager *manager = nullptr;
    QNetworkReply *pendingReply = nullptr;
    QStringList probeUrls;
    int probeIndex = 0;
};
