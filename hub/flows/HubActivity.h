#pragma once
// The hub's one current activity. Every entry point (clicks, keys, the menu, server answers, model
// application messages, device arrivals) asks it before it starts, stops or interrupts work.

#include <QObject>

class HubActivity : public QObject
{
    Q_OBJECT
public:
    enum Activity {
        Idle,
        Identifying,      // a detection worker talks to a device
        FetchingApp,      // a model application's package is downloading
        UnpackingApp,     // its package (or its executable before a start) is checked, and unpacked, off the GUI thread
        AppRunning,       // the model application runs and the hub hides
        FetchingFirmware, // the confirmed firmware file is fetched
        WritingFirmware,  // firmware frames go into the device, until its final answer (and a moment after)
    };
    Q_ENUM(Activity)

    using QObject::QObject;

    Activity current() const { return now; }
    bool is(Activity activity) const { return now == activity; }
    void set(Activity activity);

    // From the confirmation of a firmware update until its write has ended: nothing else may run.
    bool firmwareUpdate() const { return now == FetchingFirmware || now == WritingFirmware; }
    // A package is on its way into the cache folder: the catalogue may not be rebuilt under it.
    bool packageWork() const { return now == FetchingApp || now == UnpackingApp; }

    static const char *name(Activity activity);

signals:
    void changed(HubActivity::Activity now, HubActivity::Activity before);

private:
    Activity now = Idle;
};
