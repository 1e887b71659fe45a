/*
 * Runs one firmware write to its end and turns the engine's result into a DeviceReport. write()
 * hands FirmwareWrite the device's identity and the claim on it, passes on the arrivals and
 * removals that DeviceWatcher sees, and blocks in a local event loop until the engine has
 * finished. The report starts as a copy of the one from before the write, and the outcome decides
 * which fields are replaced.
 */
#include "FlashSession.h"

#include "CliText.h"
#include "DeviceWatcher.h"
#include "DeviceWriteClaim.h"
#include "FirmwareWrite.h"
#include "HidBackend.h"

#include <QEventLoop>

namespace {

DeviceIdentity identityOf(const DeviceReport &report)
{
    // Starts from the USB description as it is now and lays the answers of the earlier
    // identification over it.
    DeviceIdentity identity = DeviceIdentity::listed(HidBackend::describe(report.path));
    identity.path = report.path;
    identity.startTag = report.startTag;
    identity.model = report.model;
    identity.version = report.firmwareVersion;
    identity.serialNumber = report.serialNumber;
    return identity;
}

} // namespace

DeviceReport FlashSession::write(const DeviceReport &before, std::unique_ptr<DeviceWriteClaim> claim,
                                 const Progress &progress)
{
    FirmwareWrite engine(identityOf(before), std::move(claim));
    // Removals tell the engine an unplug from the restarts it asks for.
    DeviceWatcher watcher;
    QObject::connect(&watcher, &DeviceWatcher::deviceRemoved, &engine, &FirmwareWrite::deviceRemoved);
    QObject::connect(&watcher, &DeviceWatcher::deviceArrived, &engine, &FirmwareWrite::deviceArrived);
    QEventLoop loop;
    FirmwareWrite::Result result;
    QObject::connect(&engine, &FirmwareWrite::progress, &loop, [&](int done, int total) {
        if (progress)
            progress(done, total);
    });
    QObject::connect(&engine, &FirmwareWrite::finished, &loop, [&](const FirmwareWrite::Result &ended) {
        result = ended;
        loop.quit();
    });
    engine.start();
    // start() may end at once; finished has then already filled result, and a loop entered now
    // would wait for a quit() that has gone by.
    if (engine.running())
        loop.exec();

    DeviceReport after = before;
    // The device may be under another path after the write, so the report follows it, while the
    // error texts below keep before.path.
    after.path = result.lastPath.isEmpty() ? before.path : result.lastPath;
    // What the device answered at the end; never the version it had before the write.
    after.firmwareVersion = result.versionAfter;
    switch (result.outcome) {
    case FirmwareWrite::Outcome::Written:
        after.model = result.after.model;
        after.serialNumber = result.after.serialNumber;
        after.startTag = result.after.startTag;
        after.exit = ExitOk;
        after.error.clear();
        return after;
    case FirmwareWrite::Outcome::NotReidentified:
        after.exit = ExitWriteFailed;
        // With this outcome an empty versionAfter is told as no return, a version as another DSP.
        // The two-argument arg() fills both places in one pass, so a "%2" inside the path is not
        // mistaken for a placeholder.
        after.error = result.versionAfter.isEmpty()
                          ? CliText::text(CliText::NotBack).arg(before.path)
                          : CliText::text(CliText::NotSameDevice).arg(before.path, result.versionAfter);
        return after;
    case FirmwareWrite::Outcome::Lost:
        after.exit = ExitWriteFailed;
        after.error = CliText::text(CliText::WriteLost).arg(before.path);
        return after;
    case FirmwareWrite::Outcome::Replaced:
    case FirmwareWrite::Outcome::NotFound:
        after.exit = ExitWriteFailed;
        after.error = CliText::text(CliText::DeviceChanged).arg(before.path);
        return after;
    case FirmwareWrite::Outcome::Held:
        after.exit = ExitDeviceHeld;
        after.held = true;
        after.error = CliText::text(CliText::DeviceHeld).arg(before.path);
        return after;
    }
    return after;
}
