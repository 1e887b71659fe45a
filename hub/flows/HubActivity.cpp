#include "HubActivity.h"

#include <QDebug>
#include <QMetaEnum>
#include <QTimer>

#include <algorithm>

namespace {
using A = HubActivity;

// What may begin while something runs (rows: running; columns: to begin). Idle is left through
// end() only. Firmware begins from Idle, or from its own prompt; a package's steps follow each other
// into the running application; a detection may move on to the next start tag or device.
constexpr bool Table[A::ActivityCount][A::ActivityCount] = {
    //                   Idle   Ident  Offer  FetchA Unpack Launch AppRun FetchF WriteF
    /* Idle          */ {false, true,  true,  true,  false, true,  false, true,  false},
    /* Identifying   */ {false, true,  false, false, false, false, false, false, false},
    /* FirmwareOffer */ {false, false, false, false, false, false, false, true,  false},
    /* FetchingApp   */ {false, false, false, false, true,  false, false, false, false},
    /* UnpackingApp  */ {false, false, false, false, false, true,  false, false, false},
    /* LaunchingApp  */ {false, false, false, false, false, false, true,  false, false},
    /* AppRunning    */ {false, false, false, false, false, false, false, false, false},
    /* FetchingFirm. */ {false, false, false, false, false, false, false, false, true },
    /* WritingFirm.  */ {false, false, false, false, false, false, false, false, false},
};
} // namespace

bool HubActivity::allows(Activity from, Activity to)
{
    return Table[from][to];
}

bool HubActivity::begin(Activity activity)
{
    if (!allows(now, activity)) {
        qDebug() << "[activity] refused" << name(activity) << "while" << name(now);
        return false;
    }
    move(activity);
    return true;
}

void HubActivity::end(Activity activity)
{
    if (now != activity || activity == Idle)
        return;
    move(Idle);
    // Held requests run from the event loop, after whoever ended the activity has shown its outcome.
    if (!held.empty() && !heldRunPlanned) {
        heldRunPlanned = true;
        QTimer::singleShot(0, this, &HubActivity::runHeld);
    }
}

void HubActivity::move(Activity to)
{
    if (to == now)
        return;
    const Activity before = now;
    now = to;
    qDebug() << "[activity]" << name(before) << "->" << name(to);
    emit changed(now, before);
}

void HubActivity::hold(const QString &requestName, std::function<void()> request, std::function<bool()> stillValid)
{
    dropHeld(requestName);
    qDebug() << "[activity] held" << qUtf8Printable(requestName) << "while" << name(now);
    held.push_back({requestName, std::move(request), std::move(stillValid)});
}

bool HubActivity::holds(const QString &requestName) const
{
    return std::any_of(held.cbegin(), held.cend(), [&](const Held &h) { return h.name == requestName; });
}

void HubActivity::dropHeld(const QString &requestName)
{
    held.erase(std::remove_if(held.begin(), held.end(), [&](const Held &h) { return h.name == requestName; }), held.end());
}

void HubActivity::runHeld()
{
    heldRunPlanned = false;
    // One at a time: a request that begins an activity leaves the others held for the next Idle.
    while (now == Idle && !held.empty()) {
        const Held next = held.front();
        held.erase(held.begin());
        if (next.stillValid && !next.stillValid()) {
            qDebug() << "[activity] held" << qUtf8Printable(next.name) << "dropped: no longer valid";
            continue;
        }
        qDebug() << "[activity] runs held" << qUtf8Printable(next.name);
        next.request();
    }
}

const char *HubActivity::name(Activity activity)
{
    return QMetaEnum::fromType<Activity>().valueToKey(activity);
}
