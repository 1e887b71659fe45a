#pragma once
// Device detection: arrivals and removals, the automatic connection, the identification worker, the
// retries with the next frame start tag and the next attached device, devices another program is
// writing, and the firmware news of the identified device. Identification is an activity of the
// table like any other; whoever shows the flow (the window) follows its status requests.

#include "HubActivity.h"
#include "HubStatus.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

class FirmwareFlow;
class LinkSession;

class DetectionFlow : public QObject, public HubStatus
{
    Q_OBJECT
public:
    // What only the window knows. An answer left unset takes the default noted.
    struct Answers
    {
        std::function<bool()> hubHidden; // the hub hides while a model application runs; unset: shown
        std::function<int()> shownStatus; // the status the hub shows now; unset: NoDevice
    };

    DetectionFlow(LinkSession &link, HubActivity &activity, FirmwareFlow &firmware, QObject *parent = nullptr);

    void setAnswers(Answers given) { answers = std::move(given); }

    // Busy until the first catalogue answer (and again until a firmware write has ended): arrivals
    // start no detection meanwhile.
    void setBusy(bool isBusy) { busy = isBusy; }
    bool isBusy() const { return busy; }
    // The linked device was unplugged (outside a firmware write); cleared when an application starts.
    bool deviceWentAway() const { return deviceGone; }
    void forgetDeviceGone() { deviceGone = false; }
    // An unplug left no device; cleared by every arrival.
    bool noDeviceRemains() const { return noDeviceLeft; }

    // Leaves the busy state and detects after the reconnect pause.
    void startAutoConnect();
    // Starts a detection when nothing prevents it (at once, or after the reconnect pause).
    void autoConnect(bool delayed);
    void connectAndIdentify();
    // The link in progress goes, and with it what the last detection left pending.
    void stopWorkerThread();
    void cancelPendingDetection();

    // The worker's verdicts: identified (SLOT_ReSystemOver), or the link lost (SLOT_USB_UnLink).
    void identified();
    void linkLost();

    void deviceArrived(const QString &path);
    void deviceRemoved(const QString &path);

signals:
    void statusRequested(int code);

private:
    void startIdentifyWorker();
    void handleUnLink();
    void finishDetection(int code);
    void askFirmwareNews();
    static bool anyDeviceWrittenElsewhere();
    void waitForWritesElsewhere();

    LinkSession &link;
    HubActivity &activity;
    FirmwareFlow &firmware;
    Answers answers;
    bool busy = true;
    bool deviceGone = false;
    bool noDeviceLeft = false;

    QTimer reconnectTimer; // single shot: the pause before a delayed detection
    QTimer tagRetryTimer;  // single shot: the pause before the next frame start tag
    QStringList triedDevices; // the devices this detection has tried
    // A device another program is writing is left alone; nothing may tell when that write ends, so
    // the hub looks now and then (a claim check, the device is not touched) and detects once it has.
    QTimer writtenElsewhereTimer;
    static constexpr int WrittenElsewhereCheckMs = 2000;
    static constexpr int EmptyNewsDelayMs = 2000; // an answer that offers nothing shows the panel after this
};
