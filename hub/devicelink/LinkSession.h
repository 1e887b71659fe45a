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

    // The device is open: sets linkActive and creates the worker, whose frames start with startTag,
    // wired to identified() and lost(). The caller queues the worker's job (startIdentify(), or a
    // firmware job) and starts it. A link still in progress is ended first.
    DataCommunication *begin(unsigned char startTag);
    // Stops the worker (its loop notices a stop within one read or write slice), deletes it and
    // closes the device, which clears linkActive and deviceOpen. It waits for the worker's loop, so
    // a worker never waits for this thread (the firmware writer's reopen is asked for and answered
    // with signals and a flag, see DataCommunication::deviceReopened()).
    void end();

signals:
    void identified(); // readSysDataOver() of the current worker
    void lost();       // USB_Closed() of the current worker

private:
    void stopAndDelete(DataCommunication *worker);

    DataCommunication *current = nullptr;
    quint64 generation = 0; // which worker's signals still count
};
