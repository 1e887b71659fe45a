/*
 * Runs one zorix-cli command from its parsed options to its exit code. run() turns away bad
 * command lines, loads the saved catalogue and hands over to one function per command, which fills
 * the CliAnswer and returns the code. flash and update share a path: resolve the targets, identify
 * them, sort them into write jobs and finished results, then let askAndWrite() ask once and start
 * the writes. Results keep the listing order throughout, through a list of places beside the jobs.
 * The program also starts itself as a child for single devices, and run() handles those calls
 * before it makes an answer.
 */
#include "CliCommands.h"

#include "CliAnswer.h"
#include "CliExit.h"
#include "CliOptions.h"
#include "CatalogueCache.h"
#include "CheckUpgrade.h"
#include "CliText.h"
#include "DeviceProbe.h"
#include "FirmwareJob.h"
#include "FirmwareRequests.h"
#include "DeviceWriteClaim.h"
#include "FirmwareFileSummary.h"
#include "FleetFlash.h"
#include "InterruptGuard.h"
#include "HID_UsbTool.h"
#include "HidBackend.h"
#include "JsonText.h"
#include "LinkTimings.h"
#include "ModelAppRules.h"
#include "ModelKey.h"
#include "PackedText.h"
#include "ServerAnswers.h"
#include "WriteHistory.h"
#include "appglobals.h"
#include "modellist.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace CliCommands {

namespace {

QString cacheFolder()
{
    // The closing slash is needed: appsCommand appends the executable's name directly.
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + QStringLiteral("/ZORIX_DSP_APP/");
}

// Test-only: ZORIX_CLI_TEST_TIMINGS="restartPauseMs=1500,tagRetryMs=200,answerLimitMs=2000" shortens
// the device link's delays so that tests against simulators with matching limits run quickly.
void applyTestTimings()
{
    const QString settings = QString::fromLocal8Bit(qgetenv("ZORIX_CLI_TEST_TIMINGS"));
    for (const QString &item : settings.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = item.section(QLatin1Char('='), 0, 0).trimmed();
        bool ok = false;
        const int value = item.section(QLatin1Char('='), 1).toInt(&ok);
        // An item without a valid number, such as "tagRetryMs" or "tagRetryMs=x", or with a
        // negative one leaves its delay as it was; zero is taken.
        if (!ok || value < 0)
            continue;
        if (name == QLatin1String("restartPauseMs"))
            LinkTimings::restartPauseMs = value;
        else if (name == QLatin1String("tagRetryMs"))
            LinkTimings::tagRetryMs = value;
        else if (name == QLatin1String("answerLimitMs"))
            LinkTimings::answerLimitMs = value;
    }
}

// The devices a command works on: the named one, every one, or the only one.
bool resolveTargets(const CliOptions &o, bool allowSeveral, QStringList *paths, CliExit *exit)
{
    // On success paths is filled and exit is left alone; on failure exit is set, the error has
    // been said and paths is left alone, so callers just return exit.
    const QStringList attached = HidBackend::enumerate(HID_UsbTool::VendorId, HID_UsbTool::ProductId,
                                                       HID_UsbTool::ReleaseNumber);
    if (!o.device.isEmpty()) {
        // A device another program writes may be restarting and missing from the list: it goes on to
        // be reported held, with its own result.
        if (!attached.contains(o.device) && !DeviceWriteClaim::claimedElsewhere(o.device)) {
            CliAnswer::printError(CliText::text(CliText::DeviceNotAttached).arg(o.device));
            *exit = ExitNoDevice;
            return false;
        }
        *paths = QStringList{o.device};
        return true;
    }
    // Reached only without a named device. Nothing is listed but some path is claimed, so the
    // answer is "held" and not "no device".
    if (attached.isEmpty() && !DeviceWriteClaim::claimedPaths().isEmpty()) {
        // Restarting during another program's write: not gone, and not to be replugged.
        for (const QString &path : DeviceWriteClaim::claimedPaths())
            CliAnswer::printError(CliText::text(CliText::BeingWritten).arg(path));
        *exit = ExitDeviceHeld;
        return false;
    }
    if (attached.isEmpty()) {
        CliAnswer::printError(CliText::text(CliText::NoDevice));
        *exit = ExitNoDevice;
        return false;
    }
    // Only identify passes allowSeveral; flash and update need --all or --device once more than
    // one device is attached, so that a write never picks its device by chance.
    if (attached.size() > 1 && !o.all && !allowSeveral) {
        CliAnswer::printError(CliText::text(CliText::SeveralDevices));
        *exit = ExitUsage;
        return false;
    }
    *paths = attached;
    return true;
}

// The exit code of several devices (in listing order): a failed write outranks everything that wrote
// nothing; else the first failure; else "cancelled" when the command was cut short.
int overallCode(const QList<int> &codes, bool interrupted)
{
    // In the codes of usage(): 3 and 4 give 4, though 3 came first; 8 and 3 give 3; 0 and 8 give
    // 8; and 0 alone gives 8 when interrupted is set.
    if (codes.contains(ExitWriteFailed))
        return ExitWriteFailed;
    for (int code : codes)
        if (code != ExitOk && code != ExitCancelled)
            return code;
    if (interrupted || codes.contains(ExitCancelled))
        return ExitCancelled;
    return ExitOk;
}

// Asks on stderr and reads the answer; anything but yes is no, and so is an interruption meanwhile.
bool askYes(const QString &question, InterruptGuard *guard)
{
    QTextStream(stderr) << question << Qt::flush;
    // F_GETFD fails on a closed descriptor: with no standard input there is nobody to answer,
    // which counts as no.
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0)
        return false;
    QByteArray answer;
    QEventLoop loop;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // Takes one byte per activation. The notifier fires again while input is left, so nothing
    // behind the newline is taken from standard input.
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        // A signal broke into the read before it got a byte; the notifier will fire again if input
        // is waiting.
        if (got < 0 && errno == EINTR)
            return;
        // Stops at the end of input, a read error, a newline, or the next byte once 65 are held.
        // Bytes read before the end of input still count: a "y" without a newline is a yes.
        if (got <= 0 || byte == '\n' || answer.size() > 64) {
            input.setEnabled(false);
            loop.quit();
            return;
        }
        answer += byte;
    });
    // Connected before the flag is looked at. A signal that was noted earlier would not end the
    // loop, so in that case the loop is not entered at all.
    QObject::connect(guard, &InterruptGuard::interrupted, &loop, &QEventLoop::quit);
    if (!InterruptGuard::wasInterrupted())
        loop.exec();
    // An interruption outranks an answer that was already typed.
    if (InterruptGuard::wasInterrupted())
        return false;
    // " YES " is accepted; "yep" and an empty line are not.
    const QByteArray word = answer.trimmed().toLower();
    return word == "y" || word == "yes";
}


// Loads a firmware file the way the writer takes it and checks that its sections are plausible;
// refuses it with the reason otherwise. The file is read once: what is written is what was checked.
CliExit loadFile(const QString &file, FirmwareFileSummary *summary = nullptr)
{
    // Each refusal says its reason through printError before returning, so callers that need the
    // text for a device's result fetch it with lastErrorSaid().
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        CliAnswer::printError(CliText::text(CliText::FileUnreadable).arg(file));
        return ExitFileRefused;
    }
    // Read one byte past the cap, so that a file that grows meanwhile is caught too.
    const QByteArray bytes = input.read(FirmwareRequests::MaxFirmwareBytes + 1);
    // A file of exactly MaxFirmwareBytes passes; one byte more is seen here because the read asked
    // for one byte past the cap.
    if (bytes.size() > FirmwareRequests::MaxFirmwareBytes) {
        // The shift turns bytes into whole MiB: 4194304 >> 20 is 4.
        CliAnswer::printError(CliText::text(CliText::FileRefusedTooLarge).arg(file).arg(FirmwareRequests::MaxFirmwareBytes >> 20));
        return ExitFileRefused;
    }
    // The summary is handed out before the file is judged, so that flashCommand can describe a
    // refused file too. An unreadable or oversized file returns earlier and leaves the caller's
    // summary as it was.
    const FirmwareFileSummary checked = FirmwareFileSummary::of(bytes);
    if (summary)
        *summary = checked;
    const FirmwareLoadResult loaded = loadFirmwareImage(bytes);
    // Plausibility decides only when the image loaded; otherwise the loader's own reason is the
    // one told below.
    if (loaded == FirmwareLoadResult::Loaded && checked.plausibility != FirmwareFileSummary::Plausibility::Plausible) {
        if (checked.plausibility == FirmwareFileSummary::Plausibility::DspShorterThanImage)
            CliAnswer::printError(CliText::text(CliText::FileRefusedImplausibleDsp).arg(file));
        else
            CliAnswer::printError(CliText::text(CliText::FileRefusedShortSection).arg(file, QString::fromLatin1(checked.implausibleTag)));
        return ExitFileRefused;
    }
    switch (loaded) {
    case FirmwareLoadResult::Loaded:
        return ExitOk;
    case FirmwareLoadResult::TooShort:
        CliAnswer::printError(CliText::text(CliText::FileRefusedTooShort).arg(file));
        break;
    case FirmwareLoadResult::NoSection:
        CliAnswer::printError(CliText::text(CliText::FileRefusedNoSection).arg(file));
        break;
    case FirmwareLoadResult::DspImageTooShort:
        CliAnswer::printError(CliText::text(CliText::FileRefusedDspShort).arg(file));
        break;
    }
    // Reached by the three refusals above, which only say their reason and break.
    return ExitFileRefused;
}

QList<HidInterfaceInfo> attachedDevices()
{
    return HidBackend::list(HID_UsbTool::VendorId, HID_UsbTool::ProductId, HID_UsbTool::ReleaseNumber);
}

// Where each listed device is plugged, as the listing saw it, for reports that could not tell.
void addUsbSides(QList<DeviceReport> *reports, const QList<HidInterfaceInfo> &listed)
{
    // Fills only empty fields, so what the probe itself found is kept. A device that was claimed
    // but not listed matches no entry and stays as it is.
    for (DeviceReport &d : *reports) {
        for (const HidInterfaceInfo &usb : listed) {
            if (usb.path != d.path)
                continue;
            if (d.port.isEmpty())
                d.port = usb.port;
            if (d.usbSerial.isEmpty())
                d.usbSerial = usb.serialNumber;
        }
    }
}

// Marks the devices whose last recorded write did not come to a good end.
void markUnfinishedWrites(QList<DeviceReport> *reports)
{
    // A held device is never marked: its last write may still be running in the program that holds
    // it.
    for (DeviceReport &d : *reports)
        d.lastWriteInterrupted = !d.held && WriteHistory::lastWriteUnfinished(d.path, d.serialNumber);
}

void printDeviceLine(const DeviceReport &d)
{
    QTextStream out(stdout);
    // Empty texts become "-" so that a line keeps its number of fields. The release is printed in
    // hexadecimal with at least four digits: 18 becomes 0012.
    out << d.path << "  port " << (d.port.isEmpty() ? QStringLiteral("-") : d.port)
        << "  usb-serial " << (d.usbSerial.isEmpty() ? QStringLiteral("-") : d.usbSerial)
        << "  release " << QStringLiteral("%1").arg(d.release, 4, 16, QLatin1Char('0'))
        << "  " << (d.held ? "held" : "free")
        << "  " << (d.firmwareVersion.isEmpty() ? QStringLiteral("-") : d.firmwareVersion)
        << "  " << (d.serialNumber.isEmpty() ? QStringLiteral("-") : d.serialNumber)
        << "  " << (d.model.isEmpty() ? QStringLiteral("-") : d.model);
    if (d.lastWriteInterrupted)
        out << "  (" << CliText::text(CliText::WriteInterruptedBefore) << ")";
    out << Qt::endl;
}

// Lists what the system shows plus what other programs have claimed, and succeeds even when some
// device did not answer; that failure stays in the device's own report.
int listCommand(const CliOptions &o, CliAnswer &answer)
{
    const QList<HidInterfaceInfo> listed = attachedDevices();
    QStringList paths;
    // The system's listing comes first, and claimed paths missing from it are added behind.
    for (const HidInterfaceInfo &device : listed)
        paths << device.path;
    // A device restarting during another program's write is not listed by the system for a moment.
    bool onlyBeingWritten = paths.isEmpty();
    for (const QString &path : DeviceWriteClaim::claimedPaths())
        if (!paths.contains(path))
            paths << path;
    // True only when the system listed nothing and a claim supplied every path. With one claimed
    // path the command ends as held; with none at all it ends as "no device" below.
    onlyBeingWritten = onlyBeingWritten && !paths.isEmpty();
    // With --json nothing is announced while the devices answer; the errors are picked out in the
    // loop below.
    QList<DeviceReport> reports = DeviceProbe::identifyAll(paths, o.json ? DeviceProbe::Announce::Nothing
                                                                         : DeviceProbe::Announce::EachLine);
    markUnfinishedWrites(&reports);
    addUsbSides(&reports, listed);
    QJsonArray devices;
    for (const DeviceReport &d : qAsConst(reports)) {
        devices.append(d.toJson());
        // With --json the error of a held device is left out as long as the system listed
        // something, because the command then ends with success and its "error" should not name a
        // device that is merely busy.
        if (!o.json)
            printDeviceLine(d);
        else if (!d.error.isEmpty() && (!d.held || onlyBeingWritten))
            CliAnswer::printError(d.error);
    }
    // Set before the check for no device, so that the answer carries the list on that path too.
    answer.set(QStringLiteral("devices"), devices);
    if (paths.isEmpty()) {
        CliAnswer::printError(CliText::text(CliText::NoDevice));
        return ExitNoDevice;
    }
    return onlyBeingWritten ? ExitDeviceHeld : ExitOk;
}

int identifyCommand(const CliOptions &o, CliAnswer &answer)
{
    QStringList paths;
    CliExit exit = ExitOk;
    // Several devices need no --all here, since identifying writes nothing.
    if (!resolveTargets(o, true, &paths, &exit))
        return exit;
    QList<DeviceReport> reports = DeviceProbe::identifyAll(paths, DeviceProbe::Announce::Nothing);
    markUnfinishedWrites(&reports);
    QJsonArray devices;
    QList<int> codes;
    QTextStream out(stdout);
    for (const DeviceReport &d : qAsConst(reports)) {
        // Codes are collected in listing order, which overallCode needs to return the first
        // failure.
        codes << d.exit;
        QJsonObject item = d.toJson();
        // The raw block goes out as hexadecimal text, or as null when the device gave none.
        item.insert(QStringLiteral("snBlock"), d.snBlock.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(d.snBlock.toHex())));
        devices.append(item);
        if (!d.error.isEmpty())
            CliAnswer::printError(d.error);
        // The text output shows only devices that answered; the others are told by their error
        // line on stderr.
        if (!o.json && d.answered) {
            // The tag is printed in upper-case hexadecimal: 124 becomes 0x7C.
            out << "device:           " << d.path << "\n"
                << "start tag:        0x" << QString::number(d.startTag, 16).toUpper() << "\n"
                << "firmware version: " << d.firmwareVersion << "\n"
                << "model:            " << (d.model.isEmpty() ? QStringLiteral("-") : d.model) << "\n"
                << "serial number:    " << (d.serialNumber.isEmpty() ? QStringLiteral("-") : d.serialNumber) << "\n";
            if (!d.snBlock.isEmpty())
                out << "serial block:     " << d.snBlock.toHex(' ') << "\n";
            if (d.lastWriteInterrupted)
                out << CliText::text(CliText::WriteInterruptedBefore) << "\n";
            out << Qt::endl;
        }
    }
    answer.set(QStringLiteral("devices"), devices);
    // No InterruptGuard is made here, so there is no interruption to pass on.
    return overallCode(codes, false);
}

// One write: the device as identified before it and the checked file that goes into it.
struct WriteJob
{
    // The report from before the write gives the child its path, start tag and version, and it is
    // the base of the result when the write is cancelled.
    DeviceReport before;
    // Path of the file on disk. Jobs with the same path are written together in one FleetFlash
    // run.
    QString file;
    FirmwareFileSummary summary; // of the file as it was checked
    // Differs from the name in file for update, whose downloads are stored under numbered names.
    QString fileName; // as the technician knows it
    // Empty for flash, which has no server offer; it then becomes null in the result.
    QString offeredVersion;
};

// The confirmation of a write: each device with its model, version and serial, and the file or
// files: one line after the devices when they all get the same file, else one under each device.
bool confirmWrite(const CliOptions &o, const QList<WriteJob> &jobs, InterruptGuard *guard)
{
    // With --yes neither the question nor the list of devices and files is printed.
    if (o.yes)
        return true;
    QTextStream err(stderr);
    const auto orDash = [](const QString &text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    const auto fileLine = [](const WriteJob &job) {
        return CliText::text(CliText::PromptFile).arg(job.fileName, job.summary.sectionText()).arg(job.summary.size).arg(job.summary.sha256);
    };
    // all_of is true for an empty list without calling the lambda, so first() is not reached here;
    // the test for an empty list below does the same for the file line.
    const bool oneFile = std::all_of(jobs.begin(), jobs.end(), [&](const WriteJob &job) { return job.file == jobs.first().file; });
    for (const WriteJob &job : jobs) {
        const DeviceReport &d = job.before;
        err << CliText::text(CliText::PromptDevice).arg(d.path, orDash(d.model), orDash(d.firmwareVersion), orDash(d.serialNumber))
            << "\n";
        if (!oneFile)
            err << "  " << fileLine(job) << "\n";
    }
    if (oneFile && !jobs.isEmpty())
        err << fileLine(jobs.first()) << "\n";
    // Flushed before askYes writes through a stream of its own, so that the list appears above the
    // question.
    err.flush();
    return askYes(CliText::text(CliText::ConfirmWrite).arg(jobs.size()), guard);
}

// Writes the jobs (one child per device, one file at a time) and puts each result in its slot.
void writeDevices(const CliOptions &o, const QList<WriteJob> &jobs, const QList<int> &places, InterruptGuard *guard,
                  QVector<QJsonObject> *results)
{
    // The distinct files in the order of their first job. Each gets its own run, and the next file
    // starts only after the run before it has returned.
    QStringList files;
    for (const WriteJob &job : jobs)
        if (!files.contains(job.file))
            files << job.file;
    for (const QString &file : qAsConst(files)) {
        QList<FleetFlash::Target> targets;
        QList<int> at;
        for (int i = 0; i < jobs.size(); ++i) {
            const WriteJob &job = jobs.at(i);
            if (job.file != file)
                continue;
            targets << FleetFlash::Target{job.before.path, job.before.startTag, job.before.firmwareVersion, job.summary.sha256,
                                          job.fileName};
            // Two steps lead from a run's result to its slot: at gives the job, places gives the
            // device. With files A, B, A and places 0, 1, 3, the run for A has at = 0, 2, so its
            // second result belongs to job 2 and goes to results[3].
            at << i;
        }
        // Results are taken by position: the k-th one must belong to the k-th target.
        const QList<QJsonObject> ends = FleetFlash::run(QCoreApplication::applicationFilePath(), file, targets, guard);
        for (int k = 0; k < ends.size(); ++k) {
            QJsonObject r = ends.at(k);
            const WriteJob &job = jobs.at(at.at(k));
            r.insert(QStringLiteral("offeredVersion"), job.offeredVersion.isEmpty() ? QJsonValue() : QJsonValue(job.offeredVersion));
            // A version reported by the child is kept; the one read before the write only fills a
            // gap.
            if (r.value(QStringLiteral("previousVersion")).isNull() && !job.before.firmwareVersion.isEmpty())
                r.insert(QStringLiteral("previousVersion"), job.before.firmwareVersion);
            (*results)[places.at(at.at(k))] = r;
            // Errors are said here, after the run, in the order of the targets. The first one said
            // becomes the answer's "error" unless there was an earlier one.
            if (!r.value(QStringLiteral("ok")).toBool())
                CliAnswer::printError(r.value(QStringLiteral("error")).toString());
            else if (!o.json)
                QTextStream(stdout) << CliText::text(CliText::Done).arg(r.value(QStringLiteral("path")).toString(),
                                                                      r.value(QStringLiteral("firmwareVersion")).toString())
                                    << Qt::endl;
        }
    }
}

// The result of a device that is not written, in the schema of a written one.
QJsonObject unwrittenResult(const DeviceReport &d, const QString &offeredVersion = QString())
{
    // No offered version is written as null, as writeDevices does for written devices.
    QJsonObject r = d.toResultJson(d.firmwareVersion);
    r.insert(QStringLiteral("offeredVersion"), offeredVersion.isEmpty() ? QJsonValue() : QJsonValue(offeredVersion));
    return r;
}

// Asks once for every job, writes them or marks them cancelled, and answers with every device's
// result in listing order. From the question on, a signal cancels; once the writes run, it no
// longer stops them.
int askAndWrite(const CliOptions &o, const QList<WriteJob> &jobs, const QList<int> &places, QVector<QJsonObject> *results,
                CliAnswer &answer)
{
    // Tells an interruption during the writes from one at the question, which has already been
    // reported as cancelled.
    bool wrote = false;
    // Made before the question and kept until the results are collected, so that one guard covers
    // both the question and the writes.
    InterruptGuard guard;
    // Without jobs nothing is asked or written; the results the caller filled in are simply
    // collected below.
    if (!jobs.isEmpty()) {
        const bool confirmed = confirmWrite(o, jobs, &guard);
        guard.watchOutput();
        if (!confirmed) {
            CliAnswer::printError(CliText::text(CliText::Cancelled));
            // Only devices that had a job become cancelled; the others keep the result they
            // already had.
            for (int k = 0; k < jobs.size(); ++k) {
                DeviceReport cancelled = jobs.at(k).before;
                cancelled.exit = ExitCancelled;
                (*results)[places.at(k)] = unwrittenResult(cancelled, jobs.at(k).offeredVersion);
            }
        } else {
            // Fills the slot of each job through places; the slots of devices without a job were
            // filled by the caller.
            writeDevices(o, jobs, places, &guard, results);
            wrote = true;
        }
    }
    QJsonArray devices;
    QList<int> codes;
    for (const QJsonObject &r : qAsConst(*results)) {
        devices.append(r);
        // A result without a numeric exit code counts as a failed write, so that a gap cannot pass
        // for success.
        codes << r.value(QStringLiteral("exitCode")).toInt(ExitWriteFailed);
    }
    answer.set(QStringLiteral("devices"), devices);
    answer.set(QStringLiteral("interrupted"), InterruptGuard::wasInterrupted());
    // Said only when writes ran, and after their own errors, so that an earlier device error
    // remains the answer's "error".
    if (wrote && InterruptGuard::wasInterrupted())
        CliAnswer::printError(CliText::text(CliText::Interrupted));
    // A signal during the writes makes the command end as cancelled even when every device was
    // written well; a failure of a device still outranks it.
    return overallCode(codes, InterruptGuard::wasInterrupted());
}

QString sha256Of(const QByteArray &bytes)
{
    // Lower-case hexadecimal, 64 characters; intentFor compares it as text, so case matters.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The technician's intent for this file and this device: --force, --model matching the device, or
// the file is the one the vendor server offers for its model. Returns ExitOk or why not (said).
CliExit intentFor(const CliOptions &o, const DeviceReport &d, const FirmwareFileSummary &file)
{
    // The checks run from the strongest statement to the weakest, and the first that applies
    // decides. --force passes without looking at the model or asking the server.
    if (o.force)
        return ExitOk;
    if (!o.model.isEmpty()) {
        // Case and surrounding spaces of --model do not matter, but the rest must match in full.
        if (d.model.compare(o.model.trimmed(), Qt::CaseInsensitive) == 0)
            return ExitOk;
        // A wrong --model is final: the server is not asked whether it offers this very file.
        CliAnswer::printError(CliText::text(CliText::ModelMismatch).arg(d.path, d.model.isEmpty() ? QStringLiteral("?") : d.model, o.model));
        return ExitFileRefused;
    }
    // Without a model there is nothing to ask the server about, so only --force would let this
    // device through.
    if (d.model.isEmpty()) {
        CliAnswer::printError(CliText::text(CliText::ModelUnknownForFile).arg(d.path));
        return ExitFileRefused;
    }
    const FirmwareRequests::News news = FirmwareRequests::askFirmwareNews(d.model, d.firmwareVersion, d.serialNumber);
    // No answer, no offer, a failed download and a different file all end in the same refusal
    // below.
    if (news.answered && !news.candidate.isEmpty()) {
        const FirmwareRequests::FetchResult fetched = FirmwareRequests::fetchFile(QUrl(news.url()));
        // The contents are compared by hash, so neither the file's name nor its place plays a
        // part.
        if (fetched.outcome == FirmwareRequests::FetchOutcome::Ok && sha256Of(fetched.body) == file.sha256)
            return ExitOk;
    }
    CliAnswer::printError(CliText::text(CliText::NoIntent).arg(d.path, d.model));
    return ExitFileRefused;
}

int flashCommand(const CliOptions &o, CliAnswer &answer)
{
    // Absolute, because the path is also passed on for the writing and stored in the answer.
    // first() relies on run() having checked that flash got exactly one word.
    const QString file = QFileInfo(o.positional.first()).absoluteFilePath();
    // A file the writer refuses, or an implausible one, is refused before any device is touched.
    FirmwareFileSummary summary;
    const CliExit loaded = loadFile(file, &summary);
    // A refused file is described as well, as far as it could be read; an unreadable one leaves
    // the field null.
    if (summary.size > 0 || loaded == ExitOk) {
        QJsonObject described = summary.toJson();
        described.insert(QStringLiteral("path"), file);
        answer.set(QStringLiteral("file"), described);
    }
    if (loaded != ExitOk)
        return loaded;
    QStringList paths;
    CliExit exit = ExitOk;
    if (!resolveTargets(o, false, &paths, &exit))
        return exit;

    // Each device is told on stderr as it answers: a bench of many is not silent until the question.
    const QList<DeviceReport> reports = DeviceProbe::identifyAll(paths, DeviceProbe::Announce::EachLine);
    // One slot per device in listing order. A slot is filled at once for a device that is not
    // written, or stays empty until its job has ended.
    QVector<QJsonObject> results(reports.size());
    QList<WriteJob> jobs;
    QList<int> places;
    bool refused = false;
    for (int i = 0; i < reports.size(); ++i) {
        const DeviceReport &d = reports.at(i);
        // A device that did not identify itself gets its own result and does not stop the others;
        // only a refused file does that.
        if (d.exit != ExitOk) {
            CliAnswer::printError(d.error);
            results[i] = unwrittenResult(d);
            continue;
        }
        // Asked for each device separately, because the devices on one bench may be of different
        // models.
        const CliExit intent = intentFor(o, d, summary);
        if (intent != ExitOk) {
            refused = true;
            DeviceReport refusedDevice = d;
            refusedDevice.exit = intent;
            // intentFor only says its reason, so it is read back here, before another error can
            // replace it.
            refusedDevice.error = CliAnswer::lastErrorSaid();
            results[i] = unwrittenResult(refusedDevice);
            continue;
        }
        // The offered version stays empty, since the file came from the command line.
        jobs << WriteJob{d, file, summary, QFileInfo(file).fileName(), QString()};
        places << i;
    }
    // Nothing is written when the file is not meant for every device it would go into.
    if (refused) {
        // A device that was ready to be written still has an empty slot and becomes refused too;
        // one with a failure of its own keeps it. With two devices and only the second refused,
        // the first turns into "file refused" here and the second keeps its reason.
        for (int i = 0; i < results.size(); ++i)
            if (results.at(i).isEmpty() || results.at(i).value(QStringLiteral("exitCode")).toInt() == ExitOk) {
                DeviceReport held = reports.at(i);
                held.exit = ExitFileRefused;
                results[i] = unwrittenResult(held);
            }
        // With no jobs left askAndWrite asks nothing and only reports. places keeps its entries,
        // but none of them is read without a job.
        jobs.clear();
    }
    return askAndWrite(o, jobs, places, &results, answer);
}

// Declared early because updateCommand calls it before its definition; the null it passes there
// keeps a failure quiet.
CliExit fetchCatalogue(CliAnswer *answer);

int updateCommand(const CliOptions &o, CliAnswer &answer)
{
    QStringList paths;
    CliExit exit = ExitOk;
    if (!resolveTargets(o, false, &paths, &exit))
        return exit;
    // The outcome is not looked at: if the catalogue cannot be had, a device whose model stays
    // unknown is reported as such in the loop below.
    if (ModelList.isEmpty())
        fetchCatalogue(nullptr); // a fresh bench: the catalogue the hub would have saved

    // Each device is told on stderr as it answers: a bench of many is not silent until the question.
    const QList<DeviceReport> reports = DeviceProbe::identifyAll(paths, DeviceProbe::Announce::EachLine);
    QVector<QJsonObject> results(reports.size());
    QList<WriteJob> jobs;
    QList<int> places;
    // Removed when this function returns, which is after askAndWrite, so the downloaded files last
    // until the writes are over.
    QTemporaryDir downloads;
    // Holds only files that passed loadFile. Devices offered the same address share one download;
    // after a failure the next device with that address tries again.
    QHash<QString, QString> fileOfUrl; // firmware address -> fetched, checked file
    QHash<QString, FirmwareFileSummary> summaryOfFile;
    for (int i = 0; i < reports.size(); ++i) {
        // A copy, since the steps below record their own exit code and error in it.
        DeviceReport d = reports.at(i);
        QString offered;
        // The device answered but its model was not found, so there is nothing to ask the server
        // for.
        if (d.exit == ExitOk && d.model.isEmpty()) {
            d.exit = ExitUnknownModel;
            d.error = CliText::text(CliText::UnknownModelHint).arg(d.path, d.firmwareVersion);
        }
        if (d.exit == ExitOk) {
            const FirmwareRequests::News news = FirmwareRequests::askFirmwareNews(d.model, d.firmwareVersion, d.serialNumber);
            if (!news.answered) {
                d.exit = ExitServerUnreachable;
                d.error = CliText::text(CliText::ServerUnreachable).arg(news.error);
            } else if (news.candidate.isEmpty()) {
                // No offer is not a failure: the exit code stays at success and the device gets an
                // unwritten result.
                if (!o.json)
                    QTextStream(stdout) << CliText::text(CliText::NoOffer).arg(d.path) << Qt::endl;
            } else {
                // Noted before the download, so that the result names the offered version even
                // when fetching or checking fails.
                offered = news.version();
                QString file = fileOfUrl.value(news.url());
                if (file.isEmpty()) {
                    const FirmwareRequests::FetchResult fetched = FirmwareRequests::fetchFile(QUrl(news.url()));
                    if (fetched.outcome != FirmwareRequests::FetchOutcome::Ok) {
                        d.exit = ExitServerUnreachable;
                        d.error = CliText::text(CliText::FetchFailed).arg(fetched.logLine);
                    } else {
                        // Numbered by the files accepted so far: the first is firmware-0.bin, the
                        // next firmware-1.bin. A refused download adds no entry, so the following
                        // one takes its number and overwrites it.
                        file = downloads.filePath(QStringLiteral("firmware-%1.bin").arg(fileOfUrl.size()));
                        QFile out(file);
                        if (!out.open(QIODevice::WriteOnly) || out.write(fetched.body) != fetched.body.size()) {
                            d.exit = ExitServerUnreachable;
                            d.error = CliText::text(CliText::FetchFailed).arg(file);
                        } else {
                            // Closing puts buffered bytes on disk; loadFile opens the file again
                            // by its name and would otherwise see too little.
                            out.close();
                            FirmwareFileSummary summary;
                            // The download goes through the same checks as a file given to flash,
                            // before anything is asked.
                            d.exit = loadFile(file, &summary);
                            if (d.exit == ExitOk) {
                                fileOfUrl.insert(news.url(), file);
                                summaryOfFile.insert(file, summary);
                            } else {
                                d.error = CliAnswer::lastErrorSaid();
                            }
                        }
                    }
                }
                // Still at success only when the file was already there or has just been fetched
                // and accepted.
                if (d.exit == ExitOk) {
                    // The technician is shown the name from the address, not the numbered one on
                    // disk.
                    jobs << WriteJob{d, file, summaryOfFile.value(file), QUrl(news.url()).fileName(), offered};
                    places << i;
                    continue; // its result comes from the write
                }
            }
        }
        if (!d.error.isEmpty())
            CliAnswer::printError(d.error);
        // Reached by devices that failed and by those without an offer; devices with a job have
        // left through continue.
        results[i] = unwrittenResult(d, offered);
    }
    return askAndWrite(o, jobs, places, &results, answer);
}

// Fetches the model catalogue as the hub does and saves it where the hub keeps it; fills ModelList.
CliExit fetchCatalogue(CliAnswer *answer)
{
    const QUrl url(ServerBaseUrl() + CheckUpgrade::catalogueRequestPath());
    const FirmwareRequests::FetchResult fetched = FirmwareRequests::fetchFile(url, CheckUpgrade::GetTimeoutMs);
    if (fetched.outcome != FirmwareRequests::FetchOutcome::Ok) {
        // answer serves only as a switch for saying the error; the text itself travels through
        // printError to the current answer.
        if (answer)
            CliAnswer::printError(CliText::text(CliText::CatalogueUnreachable).arg(fetched.logLine));
        return ExitServerUnreachable;
    }
    const QJsonObject reply = JsonText::object(fetched.body);
    const CatalogueContent content = ServerAnswers::readCatalogue(reply);
    // Everything has to hold before anything is saved, so an empty or malformed reply does not
    // replace the catalogue that is already there.
    if (!ServerAnswers::hasData(reply) || !content.valid || !content.hasModelList || content.modelList.isEmpty()) {
        if (answer)
            CliAnswer::printError(CliText::text(CliText::CatalogueUnreachable).arg(url.toString()));
        return ExitServerUnreachable;
    }
    // Saves first and then loads what was saved, so that ModelList comes from the same source as
    // at the start of run().
    CatalogueCache::apply(content.modelList, true);
    DeviceProbe::loadSavedCatalogue();
    return ExitOk;
}

int catalogueCommand(const CliOptions &o, CliAnswer &answer)
{
    // The code is looked at only after the models are set: when the fetch fails, the answer still
    // lists the catalogue loaded by run(), with the failing exit code beside it.
    const CliExit fetched = fetchCatalogue(&answer);
    QJsonArray models;
    for (const ModelEntry &model : qAsConst(ModelList))
        models.append(QJsonObject{{QStringLiteral("model"), model.macName},
                                  {QStringLiteral("mcuVersion"), model.catalogueObject.value(QStringLiteral("mcuVersion")).toString()},
                                  {QStringLiteral("appVersion"), model.catalogueObject.value(QStringLiteral("version")).toString()}});
    answer.set(QStringLiteral("models"), models);
    if (fetched != ExitOk)
        return fetched;
    if (!o.json)
        QTextStream(stdout) << CliText::text(CliText::CatalogueSaved).arg(models.size()) << Qt::endl;
    return ExitOk;
}

int historyCommand(const CliOptions &o, CliAnswer &answer)
{
    const QList<QJsonObject> writes = WriteHistory::writes();
    QJsonArray list;
    QTextStream out(stdout);
    const auto orDash = [](const QJsonValue &v) {
        return v.isNull() || v.toString().isEmpty() ? QStringLiteral("-") : v.toString();
    };
    for (const QJsonObject &w : writes) {
        // JSON output gets the record unchanged; everything after this serves the text line.
        list.append(w);
        if (o.json)
            continue;
        // A record that was not finished is "unfinished" whatever its "ok" says.
        QString result = w.value(QStringLiteral("finished")).toBool()
                             ? (w.value(QStringLiteral("ok")).toBool() ? QStringLiteral("ok") : QStringLiteral("failed"))
                             : QStringLiteral("unfinished");
        // Added to the result rather than replacing it: a write can read "ok, interrupted".
        if (w.value(QStringLiteral("interrupted")).toBool())
            result += QStringLiteral(", interrupted");
        // Of the file's hash only the first 16 characters are shown. A null exit code prints as
        // "-", which keeps it apart from 0.
        out << w.value(QStringLiteral("time")).toString() << "  " << orDash(w.value(QStringLiteral("devicePath"))) << "  "
            << orDash(w.value(QStringLiteral("serialNumber"))) << "  " << orDash(w.value(QStringLiteral("model"))) << "  "
            << orDash(w.value(QStringLiteral("versionBefore"))) << " -> " << orDash(w.value(QStringLiteral("versionAfter")))
            << "  " << orDash(w.value(QStringLiteral("fileName"))) << "  " << orDash(w.value(QStringLiteral("fileSha256"))).left(16)
            << "  " << result << " (" << (w.value(QStringLiteral("exitCode")).isNull() ? QStringLiteral("-")
                                                   : QString::number(w.value(QStringLiteral("exitCode")).toInt()))
            << ")  " << orDash(w.value(QStringLiteral("program"))) << Qt::endl;
    }
    answer.set(QStringLiteral("writes"), list);
    return ExitOk;
}

int appsCommand(const CliOptions &o, CliAnswer &answer)
{
    const QString folder = cacheFolder();
    QSettings records = hubSettings(QStringLiteral("jsondata"));
    QHash<QString, QString> catalogueVersion; // model key -> the catalogue's application version
    QHash<QString, QString> modelName;
    // Both tables use ModelKey of the name, the form the records below are looked up with.
    for (const ModelEntry &model : qAsConst(ModelList)) {
        catalogueVersion.insert(ModelKey(model.macName), model.catalogueObject.value(QStringLiteral("version")).toString());
        modelName.insert(ModelKey(model.macName), model.macName);
    }
    QJsonArray apps;
    QTextStream out(stdout);
    for (const QString &key : records.childKeys()) {
        // These two keys are not treated as records of a model; each remaining top-level key is.
        if (key == QLatin1String("md5sum") || key == QLatin1String("datalist"))
            continue;
        const QString record = PackedText::unpack(records.value(key).toString());
        const QJsonObject entry = ModelApp::cachedEntry(record);
        // The catalogue's spelling of the name comes first, then the one in the record; if both
        // are empty, the key itself stands in.
        const QString name = modelName.value(key, entry.value(QStringLiteral("macName")).toString());
        const QString executable = folder + ModelApp::executableName(name.isEmpty() ? key : name);
        const QString installed = ModelApp::installedVersion(record);
        const QString offered = catalogueVersion.value(key);
        // A missing version is null in the JSON and "-" in the text. An application is listed even
        // when its executable is gone, with "present" telling the difference.
        QJsonObject app{{QStringLiteral("model"), name.isEmpty() ? key : name},
                        {QStringLiteral("installedVersion"), installed.isEmpty() ? QJsonValue() : QJsonValue(installed)},
                        {QStringLiteral("catalogueVersion"), offered.isEmpty() ? QJsonValue() : QJsonValue(offered)},
                        {QStringLiteral("executable"), executable},
                        {QStringLiteral("present"), QFile::exists(executable)}};
        apps.append(app);
        if (!o.json)
            out << app.value(QStringLiteral("model")).toString() << "  installed "
                << (installed.isEmpty() ? QStringLiteral("-") : installed) << "  catalogue "
                << (offered.isEmpty() ? QStringLiteral("-") : offered)
                << (QFile::exists(executable) ? "" : "  (executable missing)") << Qt::endl;
    }
    answer.set(QStringLiteral("cacheFolder"), folder);
    answer.set(QStringLiteral("apps"), apps);
    return ExitOk;
}

} // namespace

QString usage()
{
    // Plain text that follows nothing by itself: a changed command, option or exit code has to be
    // changed here as well. It goes to stdout for --help and to stderr after a usage error.
    return QStringLiteral(
        "Usage: zorix-cli COMMAND [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  list                                   every attached DSP: path, port, USB serial, release, held,\n"
        "                                         firmware, serial, model\n"
        "  identify [--device PATH]               the identification exchange and its whole answer\n"
        "  flash FILE [--device PATH | --all] (--model NAME | --force) [--yes]\n"
        "                                         write a local firmware file\n"
        "  update [--device PATH | --all] [--yes] ask the vendor server and write what it offers\n"
        "  catalogue                              fetch and save the model catalogue, as the hub does\n"
        "  history                                every recorded firmware write\n"
        "  apps                                   installed model applications and the catalogue's versions\n"
        "\n"
        "Options:\n"
        "  --json        one JSON document on standard output\n"
        "  --yes         write without asking\n"
        "  --all         every attached DSP at once\n"
        "  --device PATH the device path (as `zorix-cli list` shows it)\n"
        "  --model NAME  flash: the model the file is for; every device must be one\n"
        "  --force       flash: write the file whatever the devices' models\n"
        "  --version     the program's version\n"
        "\n"
        "Exit codes:\n"
        "  0 success   1 usage   2 no device   3 device held by another program\n"
        "  4 write failed   5 server unreachable   6 file refused (nothing written)\n"
        "  7 device not answering   8 cancelled   9 model unknown to the catalogue\n");
}

namespace {

// Expects a command name that run() has already checked. The last return takes whatever has no
// branch, so a new command without one here would run apps.
int dispatch(const CliOptions &o, CliAnswer &answer)
{
    if (o.command == QLatin1String("list"))
        return listCommand(o, answer);
    if (o.command == QLatin1String("identify"))
        return identifyCommand(o, answer);
    if (o.command == QLatin1String("flash"))
        return flashCommand(o, answer);
    if (o.command == QLatin1String("update"))
        return updateCommand(o, answer);
    if (o.command == QLatin1String("catalogue"))
        return catalogueCommand(o, answer);
    if (o.command == QLatin1String("history"))
        return historyCommand(o, answer);
    return appsCommand(o, answer);
}

// The hidden writer of one device is the parent's child only: run by hand it would write without
// anything asked.
bool calledByParent()
{
    // The variable must hold the process id of the direct parent: "4711" passes only when
    // getppid() is 4711. An unset or non-numeric value fails the conversion, and 1 is not accepted
    // because orphaned processes commonly get that parent.
    bool ok = false;
    const qint64 parent = qEnvironmentVariable(FleetFlash::ParentVariable).toLongLong(&ok);
    return ok && parent > 1 && parent == qint64(::getppid());
}

} // namespace

int run(const QStringList &arguments)
{
    // The command line's own output is its answer; the link's debug lines stay out of the way
    // unless QT_LOGGING_RULES asks for them.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    // A closed output never ends the program: its writes fail instead.
    InterruptGuard::ignoreBrokenPipe();
    const CliOptions o = CliOptions::parse(arguments);
    // The two child commands are handled before a CliAnswer exists, so their errors go to stderr
    // only and they print no document from here.
    if (o.command == QLatin1String("flash-device")) {
        if (!calledByParent() || o.positional.size() != 2) {
            CliAnswer::printError(QStringLiteral("flash-device is run by zorix-cli flash and update only"));
            return ExitUsage;
        }
        // A child is a process of its own and has to take the test delays from the environment and
        // load the catalogue itself.
        applyTestTimings();
        HID_UsbTool::keepsUsbRecord = false;
        DeviceProbe::loadSavedCatalogue();
        return FleetFlash::runChild(o.positional.at(0), o.positional.at(1),
                                    FleetFlash::ChildOptions{o.tag, o.expect, o.sha256, o.fileName});
    }
    if (o.command == QLatin1String("identify-device")) {
        if (!calledByParent() || o.positional.size() != 1)
            return ExitUsage;
        applyTestTimings();
        HID_UsbTool::keepsUsbRecord = false;
        DeviceProbe::loadSavedCatalogue();
        return DeviceProbe::runChild(o.positional.at(0));
    }

    // An unknown name is passed on as empty, which makes the document's "command" null.
    CliAnswer answer(CliOptions::commandNames().contains(o.command) ? o.command : QString());
    // Every end after this point except --help goes through here, so that --json gets its document
    // on usage errors as well.
    const auto finish = [&](int code) {
        if (o.json)
            answer.print(code);
        return code;
    };
    // Looked at before any problem with the command line, so --help works beside mistakes; it
    // prints plain text even with --json.
    if (o.help) {
        QTextStream(stdout) << usage();
        return ExitOk;
    }
    // Also ahead of the checks, since --version needs no command.
    if (o.version) {
        if (o.json)
            answer.set(QStringLiteral("version"), HubVersion);
        else
            QTextStream(stdout) << "zorix-cli " << HubVersion << Qt::endl;
        return finish(ExitOk);
    }
    // The first problem found is the one reported: the parser's own, then a missing command, an
    // unknown one, a wrong number of words, and last the options that only flash takes. "flash
    // a.bin b.bin" names b.bin, the first word too many.
    QString problem = o.problem;
    if (problem.isEmpty() && o.command.isEmpty())
        problem = QStringLiteral("no command given");
    else if (problem.isEmpty() && !CliOptions::commandNames().contains(o.command))
        problem = QStringLiteral("unknown command %1").arg(o.command);
    else if (problem.isEmpty() && o.positional.size() != CliOptions::wordsOf(o.command))
        problem = o.positional.size() > CliOptions::wordsOf(o.command) ? QStringLiteral("unexpected argument %1").arg(o.positional.value(CliOptions::wordsOf(o.command)))
                                                           : QStringLiteral("flash needs one firmware file");
    else if (problem.isEmpty() && o.command != QLatin1String("flash") && (!o.model.isEmpty() || o.force))
        problem = QStringLiteral("--model and --force belong to flash");
    // Returns before the catalogue is loaded or a device is touched.
    if (!problem.isEmpty()) {
        CliAnswer::printError(problem);
        QTextStream(stderr) << usage();
        return finish(ExitUsage);
    }
    // No trust set-up here: every server request applies the hub's trust and proxy policy itself, so
    // commands that only talk to devices never read a certificate store.
    applyTestTimings();
    HID_UsbTool::keepsUsbRecord = false;
    // Has to come before dispatch: update, catalogue and apps read ModelList.
    DeviceProbe::loadSavedCatalogue();
    return finish(dispatch(o, answer));
}

} // namespace CliCommands
