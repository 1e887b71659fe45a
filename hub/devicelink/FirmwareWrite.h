#pragma once
// One firmware write into one DSP, which it follows by its identity through every restart it makes:
// the check that the device is still the one identified, the burst, each enter-update restart and
// the reopen of the device that left (never of whatever sits at its path now), the blocks, the
// final restart and the identification that says what the device runs now. The hub's firmware flow
// and zorix-cli's flash are its two front ends; FirmwareJob must be loaded before start().

#include "DeviceIdentity.h"
#include "LinkSession.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class DataCommunication;
class DeviceWriteClaim;

class FirmwareWrite : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Written,         // answered the final frame and came back as the same DSP
        NotReidentified, // answered the final frame but did not come back as the same DSP
        Lost,            // broke off: unplugged, silent, refused, or not back from a restart
        Replaced,        // another DSP stands where the device was; nothing was written into it
        NotFound,        // nothing attached is certainly the device; nothing was written
        Held,            // another program holds the device; nothing was written
    };
    struct Result
    {
        Outcome outcome = Outcome::Lost;
        bool framesSent = false;  // the device has had firmware frames
        QString versionAfter;     // what the device answered at the end; empty when unknown
        DeviceIdentity after;     // the device as identified at the end (or at the check)
        QString lastPath;         // where the device was when the write ended
    };

    // How long a restarted device may take beyond the restart pause to be listed again.
    static constexpr int ReopenGraceMs = 5000;
    // After the final frame: how long the device may take to go away, then to come back.
    static constexpr int GoAwayMs = 3000;
    static constexpr int ComeBackMs = 30000;
    static constexpr int PollMs = 50;

    // device: as identified (path, port, serials, start tag, model, version). claim: held on it.
    FirmwareWrite(const DeviceIdentity &device, std::unique_ptr<DeviceWriteClaim> claim, QObject *parent = nullptr);
    // Ends a write still running: no frame more is sent.
    ~FirmwareWrite() override;

    // Checks that the device is still the one identified, then writes the loaded FirmwareJob.
    void start();
    // Ends the write at once, as lost: no frame more is sent (none at all when called from writing()).
    void abandon();
    // A device went away (the device watcher's removal). The restart that an enter-update frame
    // asks for is one removal; any other removal of the device ends the write as lost. Removals of
    // other devices, one that took its old node meanwhile included, do not count.
    void deviceRemoved(const QString &path);
    // A device arrived (the device watcher's arrival): the written one, back from its restart?
    void deviceArrived(const QString &path);

    const DeviceIdentity &device() const { return target; }
    bool running() const { return phase != Phase::Idle && phase != Phase::Done; }
    bool framesSent() const { return sent; }

    static QString outcomeName(Outcome outcome);

signals:
    // The check has passed: the first frame goes when this returns, unless abandon() was called.
    void writing();
    void progress(int done, int total);
    void processText(const QString &text);
    // The device answered the final frame; it restarts with its new firmware and is identified again.
    void acknowledged();
    void finished(const FirmwareWrite::Result &result);

private:
    enum class Phase { Idle, Checking, Writing, Reopening, FinalRestart, Reidentifying, Done };

    void checkIdentified();
    void checkUnanswered();
    void beginWrite();
    void reopenRestarted();
    void finalAnswered();
    void waitForFinalReturn();
    void reidentify(int tag);
    void reidentified(bool answered, int tag);
    void finish(Outcome outcome);

    // Opens the device at path, asking again while it answers "held" for up to graceMs; then calls
    // done with the outcome. The device must stay the one the write is for.
    void openThen(const QString &path, int graceMs, std::function<void(bool opened)> done);
    // Runs one identification with the start tag on the open device.
    void identifyOpen(int tag, std::function<void(bool answered)> done);
    // The identity of the device as the identification just answered it.
    DeviceIdentity answeredIdentity(int tag) const;
    HidInterfaceInfo returned() const;
    void runPoll();

    DeviceIdentity target;
    std::unique_ptr<DeviceWriteClaim> claim;
    LinkSession link;
    Phase phase = Phase::Idle;
    bool sent = false;
    bool leftNode = false;      // it has gone for the restart the frame in exchange asked for
    int leftAtKind = 0;         // the kind of that frame
    QString backAt;             // where it came back meanwhile, seen before the pause is over
    QTimer poll;                // the waits for a device to be listed, or to open
    qint64 waitedMs = 0;
    std::function<void()> onPoll;
    std::function<void(bool)> identifyDone;
    DeviceIdentity answered;    // of the last identification
};

Q_DECLARE_METATYPE(FirmwareWrite::Result)
