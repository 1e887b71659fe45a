// The table of activities: every pair (running, to begin) row by row, ending what does not run, and
// requests held until the hub is idle.

#include "HubActivity.h"
#include "common/DebugLines.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
using A = HubActivity;

// What may begin while something runs; everything else is refused.
const QList<QPair<A::Activity, A::Activity>> Allowed = {
    {A::Idle, A::Identifying},         {A::Idle, A::FirmwareOffered},     {A::Idle, A::FetchingApp},
    {A::Idle, A::LaunchingApp},        {A::Idle, A::FetchingFirmware},    {A::Identifying, A::Identifying},
    {A::FirmwareOffered, A::FetchingFirmware}, {A::FetchingApp, A::UnpackingApp}, {A::UnpackingApp, A::LaunchingApp},
    {A::LaunchingApp, A::AppRunning},  {A::FetchingFirmware, A::WritingFirmware},
};

// The shortest way from Idle into an activity, through allowed steps only.
QList<A::Activity> pathTo(A::Activity target)
{
    switch (target) {
    case A::Idle:
        return {};
    case A::UnpackingApp:
        return {A::FetchingApp, A::UnpackingApp};
    case A::AppRunning:
        return {A::LaunchingApp, A::AppRunning};
    case A::WritingFirmware:
        return {A::FetchingFirmware, A::WritingFirmware};
    default:
        return {target};
    }
}

void enter(HubActivity &activity, A::Activity target)
{
    for (A::Activity step : pathTo(target))
        QVERIFY(activity.begin(step));
    QCOMPARE(activity.current(), target);
}
} // namespace

class HubActivityTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { startKeepingDebugLines(); }
    void init() { debugLines.clear(); }

    void transitions_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("allowed");
        for (int from = 0; from < A::ActivityCount; ++from) {
            for (int to = 0; to < A::ActivityCount; ++to) {
                const bool allowed = Allowed.contains({A::Activity(from), A::Activity(to)});
                QTest::addRow("%s -> %s", A::name(A::Activity(from)), A::name(A::Activity(to))) << from << to << allowed;
            }
        }
    }
    void transitions()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, allowed);
        HubActivity activity;
        enter(activity, A::Activity(from));
        QSignalSpy changed(&activity, &HubActivity::changed);
        debugLines.clear();

        QCOMPARE(HubActivity::allows(A::Activity(from), A::Activity(to)), allowed);
        QCOMPARE(activity.begin(A::Activity(to)), allowed);
        if (allowed) {
            QCOMPARE(activity.current(), A::Activity(to));
            QCOMPARE(changed.size(), from == to ? 0 : 1);
        } else {
            // Refused: nothing changes, and the debug log says so.
            QCOMPARE(activity.current(), A::Activity(from));
            QCOMPARE(changed.size(), 0);
            QVERIFY(debugLineIndex(QStringLiteral("[activity] refused %1 while %2").arg(A::name(A::Activity(to)), A::name(A::Activity(from)))) >= 0);
        }

        // Ending anything but what runs changes nothing; ending what runs goes back to Idle.
        const A::Activity running = activity.current();
        for (int other = 0; other < A::ActivityCount; ++other) {
            if (other == running)
                continue;
            activity.end(A::Activity(other));
            QCOMPARE(activity.current(), running);
        }
        activity.end(running);
        QCOMPARE(activity.current(), A::Idle);
    }

    // A held request runs once, when the hub is next idle, and only while it still makes sense;
    // one held again under the same name replaces the earlier one.
    void heldRequests()
    {
        HubActivity activity;
        QVERIFY(activity.begin(A::FetchingApp));
        int refreshes = 0, detections = 0, stale = 0;
        bool deviceStillThere = true;
        activity.hold(QStringLiteral("refresh"), [&] { refreshes += 100; });
        activity.hold(QStringLiteral("refresh"), [&] { ++refreshes; });
        activity.hold(QStringLiteral("detection"), [&] { ++detections; }, [&] { return deviceStillThere; });
        activity.hold(QStringLiteral("offer"), [&] { ++stale; }, [] { return false; });
        QVERIFY(activity.holds(QStringLiteral("refresh")));

        // Not while the package work goes on.
        QVERIFY(activity.begin(A::UnpackingApp));
        QTest::qWait(10);
        QCOMPARE(refreshes, 0);
        activity.end(A::UnpackingApp);
        QCOMPARE(refreshes, 0); // from the event loop, after the end's own outcome
        QTRY_COMPARE(refreshes, 1);
        QCOMPARE(detections, 1);
        QCOMPARE(stale, 0);
        QVERIFY(!activity.holds(QStringLiteral("refresh")));

        // Once only.
        QVERIFY(activity.begin(A::Identifying));
        activity.end(A::Identifying);
        QTest::qWait(10);
        QCOMPARE(refreshes, 1);

        // A request that begins an activity leaves the next one held until that ends too.
        QVERIFY(activity.begin(A::FetchingApp));
        activity.hold(QStringLiteral("first"), [&] { QVERIFY(activity.begin(A::Identifying)); });
        activity.hold(QStringLiteral("second"), [&] { ++detections; });
        activity.end(A::FetchingApp);
        QTRY_VERIFY(activity.is(A::Identifying));
        QTest::qWait(10);
        QCOMPARE(detections, 1);
        activity.end(A::Identifying);
        QTRY_COMPARE(detections, 2);
        deviceStillThere = false;
    }
};

QTEST_GUILESS_MAIN(HubActivityTest)
#include "tst_hubactivity.moc"
