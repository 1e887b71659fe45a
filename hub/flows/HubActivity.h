#pragma once
// The hub's one current activity and the one table of what may follow what. Every entry point
// (clicks, keys, the menu, server answers, model application messages, device arrivals) begins its
// activity here and ends it here; a request that may not begin now can be held until the hub is idle.

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class HubActivity : public QObject
{
    Q_OBJECT
public:
    enum Activity {
        Idle,
        Identifying,      // a detection worker talks to a device
        FirmwareOffered,  // the firmware prompt is open for the device identified last
        FetchingApp,      // a model application's package is downloading
        UnpackingApp,     // its package is checked and unpacked, off the GUI thread
        LaunchingApp,     // the start of the model application is decided: its executable checked, then started
        AppRunning,       // the model application runs and the hub hides
        FetchingFirmware, // the confirmed firmware file is fetched
        WritingFirmware,  // firmware frames go into the device, until its final answer (and a moment after)
    };
    Q_ENUM(Activity)
    static constexpr int ActivityCount = WritingFirmware + 1;

    using QObject::QObject;

    // Whether `to` may begin while `from` runs. Every activity ends into Idle through end().
    static bool allows(Activity from, Activity to);

    Activity current() const { return now; }
    bool is(Activity activity) const { return now == activity; }
    bool canBegin(Activity activity) const { return allows(now, activity); }

    // Begins the activity when the table allows it from the current one; otherwise nothing changes,
    // the refusal goes to the debug log and the result is false.
    bool begin(Activity activity);
    // Ends the activity when it is the one running (back to Idle); does nothing otherwise.
    void end(Activity activity);

    // A request that could not begin now: it runs once, when the hub is next idle, and only when
    // stillValid() (unset: always) says it still makes sense then. A request held again under the
    // same name replaces the earlier one.
    void hold(const QString &name, std::function<void()> request, std::function<bool()> stillValid = {});
    bool holds(const QString &name) const;
    void dropHeld(const QString &name);

    // From the confirmation of a firmware update until its write has ended: nothing else may run.
    bool firmwareUpdate() const { return now == FetchingFirmware || now == WritingFirmware; }
    // A package is on its way into the cache folder, or its application being started.
    bool packageWork() const { return now == FetchingApp || now == UnpackingApp || now == LaunchingApp; }

    static const char *name(Activity activity);

signals:
    void changed(HubActivity::Activity now, HubActivity::Activity before);

private:
    struct Held
    {
        QString name;
        std::function<void()> request;
        std::function<bool()> stillValid;
    };
    void move(Activity to);
    void runHeld();

    Activity now = Idle;
    std::vector<Held> held;
    bool heldRunPlanned = false;
};
