/*
 * Writes one firmware file to several devices side by side, with one child process per device and
 * a parent that shows progress and gathers the results. Lines read from a child's standard output
 * update its Child entry, which the progress view draws and the interruption handler reads to tell
 * a begun write from one that can still be called off. The first progress line marks that
 * boundary: the child prints it once the file, the claim, the device's version and the
 * interruption flag have been checked. The parent's event loop runs until the count of running
 * children falls to zero.
 */
#include "FleetFlash.h"

#include "CliText.h"
#include "DeviceWriteClaim.h"
#include "FirmwareJob.h"
#include "FlashSession.h"
#include "HID_UsbTool.h"
#include "InterruptGuard.h"
#include "JsonText.h"
#include "LinkTimings.h"
#include "WriteHistory.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

constexpr int BarWidth = 30;

// A writer's process: its own process group, so that a terminal's signals reach only the parent,
// and SIGPIPE ignored, so that a parent gone early never ends its write.
class WriterProcess : public QProcess
{
protected:
    // Runs in the forked child before the program is loaded. An ignored signal stays ignored
    // across exec, so the writer is covered from its very first instruction.
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_IGN);
    }
};

// One device's child process and what it has reported.
struct Child
{
    FleetFlash::Target target;
    std::unique_ptr<QProcess> process;
    // Output without its newline yet: a read may stop in the middle of a line, and the rest is
    // joined on here.
    QByteArray pending;
    int done = 0;
    int total = 0;
    // Starts at -1 so that step 0 counts as a change and gets its line.
    int lastPlainStep = -1;
    bool writing = false; // the child has begun the write: it goes on to its end
    bool warned = false;  // told the technician not to unplug it
    bool stoodDown = false; // told not to begin its write
    bool ended = false;
    // Empty until a result line or a failure fills it; the finished handler relies on that to spot
    // a child that ended without reporting.
    QJsonObject result;
};

// Draws the devices' progress on stderr: bars redrawn in place on a terminal, plain lines otherwise.
class ProgressView
{
public:
    // Keeps a reference, not a copy, so the vector has to outlive the view.
    explicit ProgressView(const std::vector<std::unique_ptr<Child>> &children)
        : children(children), terminal(::isatty(STDERR_FILENO) == 1)
    {
    }

    void update(Child &child)
    {
        if (terminal) {
            redraw();
            return;
        }
        // Plain lines: every tenth of the way, and the end.
        const int step = child.total > 0 ? child.done * 10 / child.total : 0;
        // With a total of 200, done 20 gives step 1 and prints 10%; 21 to 39 stay silent, and 40
        // gives step 2. An ended child passes even when its step is unchanged, so its outcome is
        // printed.
        if (step == child.lastPlainStep && !child.ended)
            return;
        child.lastPlainStep = step;
        QTextStream err(stderr);
        err << child.target.path << ": " << percent(child) << "%";
        if (child.ended)
            err << " " << (child.result.value(QStringLiteral("ok")).toBool() ? "ok" : "failed");
        err << Qt::endl;
    }

private:
    static int percent(const Child &child)
    {
        // The cap also protects the bar: above 100 the padding count in redraw() would go
        // negative. Before a total is known the answer is 0, which avoids dividing by zero.
        return child.total > 0 ? qMin(100, child.done * 100 / child.total) : 0;
    }

    void redraw()
    {
        QTextStream err(stderr);
        // Each bar ends with a newline, so the cursor rests below the last one and has to go up
        // one row per child. The first drawing has no bars to go back over.
        if (drawn)
            err << "\x1b[" << children.size() << "A";
        for (const auto &child : children) {
            // 50 percent gives 50 * 30 / 100 = 15 marks and 15 blanks.
            const int filled = percent(*child) * BarWidth / 100;
            err << "\r\x1b[2K[" << QString(filled, QLatin1Char('#')) << QString(BarWidth - filled, QLatin1Char(' '))
                << "] " << QStringLiteral("%1%").arg(percent(*child), 3) << "  " << child->target.path;
            if (child->ended)
                err << "  " << (child->result.value(QStringLiteral("ok")).toBool() ? "ok" : "failed");
            err << "\n";
        }
        err.flush();
        drawn = true;
    }

    const std::vector<std::unique_ptr<Child>> &children;
    bool terminal;
    bool drawn = false;
};

// Builds, in the parent, a result of the same form a child prints, for devices whose child never
// started or left none. The previous version is empty because the parent has none to give.
QJsonObject failedResult(const QString &path, const QString &error, CliExit code = ExitWriteFailed)
{
    DeviceReport report;
    report.path = path;
    report.release = HID_UsbTool::ReleaseNumber;
    report.exit = code;
    report.error = error;
    return report.toResultJson(QString());
}

void warnStillWriting(Child &child)
{
    // Both the interruption handler and the first progress line can lead here, so the flag keeps
    // it to one warning per device.
    if (child.warned || child.ended)
        return;
    child.warned = true;
    QTextStream(stderr) << CliText::text(CliText::WriteGoesOn).arg(child.target.path) << Qt::endl;
}

} // namespace

QList<QJsonObject> FleetFlash::run(const QString &program, const QString &file, const QList<Target> &targets,
                                   InterruptGuard *guard)
{
    QList<QJsonObject> results;
    if (InterruptGuard::wasInterrupted()) {
        // Interrupted before these devices were started: none of them is.
        for (const Target &target : targets)
            results << failedResult(target.path, CliText::text(CliText::NotStarted).arg(target.path), ExitCancelled);
        return results;
    }
    std::vector<std::unique_ptr<Child>> children;
    for (const Target &target : targets) {
        auto child = std::make_unique<Child>();
        child->target = target;
        child->process = std::make_unique<WriterProcess>();
        // Standard output carries the line protocol and is read here; the child's error text goes
        // straight to the parent's stderr.
        child->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        children.push_back(std::move(child));
    }
    ProgressView view(children);
    QEventLoop loop;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(ParentVariable), QString::number(::getpid()));
    int running = 0;
    for (auto &owned : children) {
        Child *child = owned.get();
        QProcess *process = child->process.get();
        // The loop is the context of these connections and is destroyed before the children, so no
        // handler runs on a Child that is being torn down.
        QObject::connect(process, &QProcess::readyReadStandardOutput, &loop, [&, child, process] {
            child->pending += process->readAllStandardOutput();
            int end;
            // One read may bring several lines or only part of one; whole lines are taken off the
            // front and the remainder stays in pending.
            while ((end = child->pending.indexOf('\n')) >= 0) {
                const QByteArray line = child->pending.left(end).trimmed();
                child->pending.remove(0, end + 1);
                if (line.startsWith("progress ")) {
                    const QList<QByteArray> parts = line.split(' ');
                    if (!child->writing) {
                        child->writing = true;
                        // The interruption may have come before this line was read, when the
                        // handler still took the child for one that had not begun. The warning is
                        // made up for here.
                        if (InterruptGuard::wasInterrupted())
                            warnStillWriting(*child);
                    }
                    if (parts.size() == 3) {
                        child->done = parts.at(1).toInt();
                        child->total = parts.at(2).toInt();
                        view.update(*child);
                    }
                } else if (line.startsWith("result ")) {
                    child->result = JsonText::object(line.mid(7));
                }
            }
        });
        QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop,
                         [&, child](int, QProcess::ExitStatus) {
                             // Set before the view is updated, since that is what makes it show
                             // the outcome. A result the child printed is kept whatever its exit
                             // code; only an empty one is filled in.
                             child->ended = true;
                             // One told to stand down before it had begun may not have come to listen.
                             if (child->result.isEmpty() && child->stoodDown && !child->writing)
                                 child->result = failedResult(child->target.path,
                                                              CliText::text(CliText::NotStarted).arg(child->target.path),
                                                              ExitCancelled);
                             else if (child->result.isEmpty())
                                 child->result = failedResult(child->target.path,
                                                              CliText::text(CliText::WriteLost).arg(child->target.path));
                             view.update(*child);
                             if (--running == 0)
                                 loop.quit();
                         });
        // A child that cannot even start ends its device at once.
        QObject::connect(process, &QProcess::errorOccurred, &loop, [&, child](QProcess::ProcessError error) {
            // After other errors, such as a crash, finished() follows and does the counting;
            // counting here too would lower running twice for one child.
            if (error != QProcess::FailedToStart)
                return;
            child->ended = true;
            child->result = failedResult(child->target.path, child->process->errorString());
            view.update(*child);
            if (--running == 0)
                loop.quit();
        });
        QStringList arguments{QStringLiteral("flash-device"), child->target.path, file};
        if (child->target.startTag >= 0)
            arguments << QStringLiteral("--tag") << QString::number(child->target.startTag);
        // An empty value is left out, and the child then skips the matching check.
        if (!child->target.expectedVersion.isEmpty())
            arguments << QStringLiteral("--expect=") + child->target.expectedVersion;
        if (!child->target.sha256.isEmpty())
            arguments << QStringLiteral("--sha256=") + child->target.sha256;
        if (!child->target.fileName.isEmpty())
            arguments << QStringLiteral("--file-name=") + child->target.fileName;
        process->setProcessEnvironment(environment);
        // Counted before start(), because a failure to start may be reported from within that call
        // and lowers the count.
        ++running;
        process->start(program, arguments);
    }
    // An interruption ends no write that has begun: those go on and say so, the others are told to
    // stand down (a child that has not begun its write ends without writing).
    QMetaObject::Connection onInterrupt;
    if (guard)
        onInterrupt = QObject::connect(guard, &InterruptGuard::interrupted, &loop, [&] {
            for (auto &child : children) {
                if (child->ended)
                    continue;
                if (child->writing)
                    warnStillWriting(*child);
                else
                    child->stoodDown = true;
                // A writing child only notes it; one that has not begun does not begin.
                if (child->process->processId() > 0)
                    ::kill(pid_t(child->process->processId()), SIGTERM);
            }
        });
    // If every start has already failed, the quit() calls came before the loop ran and would not
    // end it, so exec() must not be entered.
    if (running > 0)
        loop.exec();
    // The guard belongs to the caller and may live on, while the handler refers to locals of this
    // call.
    QObject::disconnect(onInterrupt);
    for (const auto &child : children)
        results << child->result;
    return results;
}

// Every check that can refuse comes before the first progress line, so a refusal leaves the device
// unwritten. Each path ends in finish(), which gives the parent its result line.
int FleetFlash::runChild(const QString &path, const QString &file, const ChildOptions &options)
{
    // The parent's terminal, or a parent gone, never ends a write: signals only keep a write from
    // beginning.
    InterruptGuard guard;
    InterruptGuard::ignoreTerminalStops();
    QTextStream out(stdout);
    QString previousVersion;
    // previousVersion is captured by reference: results sent before the device is identified carry
    // it empty, later ones carry the version found.
    const auto finish = [&](const DeviceReport &report) {
        out << "result " << QJsonDocument(report.toResultJson(previousVersion)).toJson(QJsonDocument::Compact) << Qt::endl;
        return int(report.exit);
    };
    const auto refuse = [&](CliExit code, const QString &error) {
        DeviceReport refused;
        refused.path = path;
        refused.release = HID_UsbTool::ReleaseNumber;
        refused.exit = code;
        refused.held = code == ExitDeviceHeld;
        refused.error = error;
        return finish(refused);
    };
    QFile input(file);
    // The file is read once, and the same bytes are hashed and loaded, so a change on disk in
    // between cannot slip past the hash. A file that does not open gives no bytes and is refused
    // like an empty one.
    const QByteArray bytes = input.open(QIODevice::ReadOnly) ? input.readAll() : QByteArray();
    const QString sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    if (bytes.isEmpty() || (!options.sha256.isEmpty() && sha256 != options.sha256)
        || loadFirmwareImage(bytes) != FirmwareLoadResult::Loaded)
        return refuse(ExitFileRefused, CliText::text(CliText::FileUnreadable).arg(file));
    // From here until the device is back with its new firmware, restarts included, no other program
    // opens it.
    auto claim = std::make_unique<DeviceWriteClaim>(path);
    if (!claim->isHeld()) {
        const CliText::Message why = claim->result() == DeviceWriteClaim::Outcome::NoPlace ? CliText::NoClaimFolder
                                                                                      : CliText::BeingWritten;
        return refuse(ExitDeviceHeld, CliText::text(why).arg(path));
    }
    // A known start tag means the parent has just identified (and released) the device.
    const int startTag = options.startTag;
    DeviceReport before = DeviceProbe::identify(path, startTag, startTag >= 0 ? LinkTimings::ReleaseGraceMs : 0);
    if (before.exit != ExitOk)
        return finish(before);
    previousVersion = before.firmwareVersion;
    if (!options.expectedVersion.isEmpty() && before.firmwareVersion != options.expectedVersion) {
        before.exit = ExitFileRefused;
        before.error = CliText::text(CliText::DeviceChanged).arg(path);
        return finish(before);
    }
    // The last point at which an interruption stops the write; from here on it is only recorded.
    if (InterruptGuard::wasInterrupted()) {
        before.exit = ExitCancelled;
        before.error = CliText::text(CliText::NotStarted).arg(path);
        return finish(before);
    }
    WriteHistory::Write record;
    record.id = WriteHistory::newId();
    record.program = QStringLiteral("zorix-cli");
    record.devicePath = path;
    record.serialNumber = before.serialNumber;
    record.model = before.model;
    record.versionBefore = before.firmwareVersion;
    record.fileName = options.fileName.isEmpty() ? QFileInfo(file).fileName() : options.fileName;
    record.fileSha256 = sha256;
    // Recorded before the write starts, so that a process killed halfway has still noted its
    // begin. The same record, with the same id, goes to recordEnd() afterwards.
    WriteHistory::recordBegin(record);
    // Tells the parent that the write has begun, so it must go out, flushed, before
    // FlashSession::write() is called.
    out << "progress 0 " << FirmwareJob::totalSteps << Qt::endl;
    // One line per percent is all a bar can show.
    int lastPercent = -1;
    const DeviceReport after = FlashSession::write(before, std::move(claim), [&out, &lastPercent](int done, int total) {
        const int percent = total > 0 ? done * 100 / total : 0;
        // With a total of 1000, done 10 prints 1 percent and 11 to 19 print nothing. The last step
        // is let through in any case, so the parent sees done equal to total.
        if (percent == lastPercent && done != total)
            return;
        lastPercent = percent;
        out << "progress " << done << ' ' << total << Qt::endl;
    });
    record.versionAfter = after.firmwareVersion;
    record.ok = after.exit == ExitOk;
    record.exitCode = int(after.exit);
    // May be true together with ok, since an interruption during the write does not stop it.
    record.interrupted = InterruptGuard::wasInterrupted();
    WriteHistory::recordEnd(record);
    return finish(after);
}
