#pragma once
// The one link in progress: its worker thread, the opened device and the flags linkActive and
// deviceOpen. Whatever ends the link (a verdict, a loss, an unplug, a stop, closing the hub) goes
// through end(), which has stopped and deleted the worker and closed the device when it returns,
// so none of them can be left behind. Signals of a worker that has been ended are dropped.

#include <QObject>

class DataCommunication;

class LinkSession : public QObject
{
    Q_OBJECT
public:
    explicit LinkSession(QObject *parent = nullptr);
    ~LinkSession() override;

    bool isActive() const { return current != nullptr; }
    DataCommunication *worker() const { return current; }

    // The device is open: sets linkActive and creates the worker, wired to identified() and lost().
    // The caller queues the worker's job (startIdentify(), or a firmware job) and starts it.
    // A link still in progress is ended first.
    DataCommunication *begin();
    // Stops the worker (its loop notices a stop within one read or write slice), deletes it and
    // closes the device, which clears linkActive and deviceOpen. It waits for the worker's loop, so
    // a job must never block on a call into this thread that could be pending while end() runs,
    // except through callGate().
    void end();

    // Receiver for the calls a worker makes into this thread and waits for (the firmware writer's
    // reopen after a device restart). While a worker is waited for, the calls pending there are
    // delivered, and their handlers see isEnding() and let the worker go at once.
    QObject *callGate() { return &gate; }
    bool isEnding() const { return ending; }

signals:
    void identified(); // readSysDataOver() of the current worker
    void lost();       // USB_Closed() of the current worker

private:
    void stopAndDelete(DataCommunication *worker);

    QObject gate;
    bool ending = false;
    DataCommunication *current = nullptr;
    quint64 generation = 0; // which worker's signals still count
};
