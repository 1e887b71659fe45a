#pragma once
// The firmware update from the accepted prompt to its end: waiting for a free link and a single device,
// fetching and loading the file, handing the confirmed device to the write engine (FirmwareWrite),
// what the window shows of it, and the way back with a retry, into the same DSP only, when it fails.
// It owns the update's state; the window shows what it reports and lets detection go when asked.

#include "DeviceIdentity.h"
#include "FirmwareWrite.h"
#include "HubActivity.h"
#include "HubStatus.h"
#include "WriteHistory.h"

#include <QObject>
#include <QString>

#include <memory>

class DeviceWriteClaim;
class LinkSession;
class QNetworkReply;
class QUrl;

// The device the user confirms an update for: the one identified last, as identified (where it is,
// its USB port and serial, the frame start tag it answered, its model, firmware version and serial
// number), written only while it has stayed attached since (its restarts during the write aside).
struct FirmwareTarget : DeviceIdentity
{
    bool removed = true;

    bool sameDevice(const FirmwareTarget &other) const
    {
        return path == other.path && port == other.port && usbSerial == other.usbSerial && startTag == other.startTag
               && model == other.model && version == other.version;
    }
};

class FirmwareFlow : public QObject, public HubStatus
{
    Q_OBJECT
public:
    // The link and the activity are the window's; the flow uses them for the update's duration.
    FirmwareFlow(LinkSession &link, HubActivity &activity, QObject *parent = nullptr);
    ~FirmwareFlow() override;

    // Detection identified a device of a known model: it becomes the target of a later update.
    void rememberTarget();
    // A device went away; the target counts as removed (a write in progress decides for itself
    // whether it was the restart it asked for). An open prompt whose device went is withdrawn.
    void deviceRemoved(const QString &path);
    // A device arrived: a write in progress is told (its DSP back from a restart?); while the prompt
    // is open it is another one (the prompt's own would have gone first), so the prompt is withdrawn.
    void deviceArrived(const QString &path);
    const FirmwareTarget &target() const { return firmwareTarget; }

    // The firmware prompt opens for the model: bound to the device identified last as that model.
    // False (nothing begins) when no such device is attached or something else runs.
    bool offer(const QString &model);
    // The prompt is open and its device is still the one attached, as it was identified.
    bool offerHolds() const;
    const FirmwareTarget &offeredDevice() const { return offered; }
    // The prompt closes without an update (declined, or its device went).
    void closeOffer();
    // The prompt was accepted for the firmware at url: the update starts with fresh retry counters,
    // when the prompt's device is still the one attached; false (the prompt closed) otherwise.
    bool accept(const QString &url);
    // Waits for a free link and a single device, then fetches, loads and writes; false when the
    // update may not begin now.
    bool begin();
    // Closing the hub during the update: the fetch is stopped and nothing is written. False once the
    // write has begun (the device has had frames).
    bool cancelBeforeWrite();
    // While held, a fetched file waits before its first frame (the hub asks whether to close).
    void holdWrite(bool hold);
    // The same update again after a failure, into the same device only: false when none is offered
    // or no attached device is certainly it (it is then detected again first). A device there that
    // answers as another DSP is refused by the write's own check.
    bool retry();

    bool retryOffered() const { return firmwareRetryOffered; }
    // Why the last update failed, when the user can do something about it; empty otherwise.
    QString failureReason() const { return lastFailureReason; }
    bool completed() const { return firmwareCompleted; }
    // The progress in per cent at the worker's step pos, never beyond 100.
    double percentAt(int pos) const;

signals:
    void statusChanged(int code);
    // The open prompt's device is no longer the one attached: the prompt is to close.
    void offerWithdrawn();
    void tilesDisabled(bool disabled);
    // Detection's pending retries must not open a device while the firmware is written.
    void detectionCancelRequested();
    // Detection lets go of the link the way an unplug does (answered by a call to linkLost()).
    void unlinkRequested();
    // The write runs: the firmware status, its progress not counted yet.
    void writeStarted();
    void progressChanged(int pos);
    void processText(const QString &text);
    // The device acknowledged the final frame; finished() follows once it is back with its new firmware.
    void writeConfirmed();
    void finished();
    // The update ends without a write, or its write broke off: status 22 with a retry.
    void failed();

private:
    bool targetAttached() const;
    void waitForLinkAndDevice();
    void fetchFirmware();
    void firmwareFetched(const QByteArray &bytes);
    bool loadFirmware(const QByteArray &bytes);
    void startWrite();
    void writeFinished(const FirmwareWrite::Result &result);
    void endUpdate();
    void fail();
    void activityChanged(HubActivity::Activity now, HubActivity::Activity before);

    LinkSession &link;
    HubActivity &activity;
    FirmwareTarget firmwareTarget;
    FirmwareTarget offered;         // the device of the open prompt
    QNetworkReply *fetch = nullptr; // the firmware file on its way
    bool writeHeld = false;
    QByteArray fetchedWhileHeld;
    // Kept from the confirmation to the write, so that no other program opens the device while the
    // hub lets go of it (the fetch); the write holds it from then on, through its restarts.
    std::unique_ptr<DeviceWriteClaim> firmwareClaim;
    std::unique_ptr<FirmwareWrite> write; // the write in progress (or the one that ended last)
    QString lastFailureReason;
    QString acceptedFirmwareUrl;    // kept for the whole update and its retries
    QString loadedSha256;           // of the file being written, for the write history
    WriteHistory::Write historyWrite; // the running write as the history records it
    int mTimer = 0;                 // waits for a free link
    int mServerTimer = 0;           // waits for an attached device
    bool firmwareCompleted = false; // the final frame was acknowledged
    bool firmwareRetryOffered = false;
    double percentFactor = 0.0;
};
