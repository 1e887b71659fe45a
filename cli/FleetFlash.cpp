#include "FleetFlash.h"

#include "CliText.h"
#include "DeviceWriteClaim.h"
#include "FirmwareJob.h"
#include "FlashSession.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

constexpr int BarWidth = 30;

// One device's child process and what it has reported.
struct Child
{
    FleetFlash::Target target;
    std::unique_ptr<QProcess> process;
    QByteArray pending;
    int done = 0;
    int total = 0;
    int lastPlainStep = -1;
    bool ended = false;
    QJsonObject result;
};

// Draws the devices' progress on stderr: bars redrawn in place on a terminal, plain lines otherwise.
class ProgressView
{
public:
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
        return child.total > 0 ? qMin(100, child.done * 100 / child.total) : 0;
    }

    void redraw()
    {
        QTextStream err(stderr);
        if (drawn)
            err << "\x1b[" << children.size() << "A";
        for (const auto &child : children) {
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

QJsonObject failedResult(const QString &path, const QString &error)
{
    QJsonObject o;
    o.insert(QStringLiteral("path"), path);
    o.insert(QStringLiteral("ok"), false);
    o.insert(QStringLiteral("exitCode"), int(ExitWriteFailed));
    o.insert(QStringLiteral("error"), error);
    return o;
}

} // namespace

QList<QJsonObject> FleetFlash::run(const QString &program, const QString &file, const QList<Target> &targets)
{
    std::vector<std::unique_ptr<Child>> children;
    for (const Target &target : targets) {
        auto child = std::make_unique<Child>();
        child->target = target;
        child->process = std::make_unique<QProcess>();
        child->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        children.push_back(std::move(child));
    }
    ProgressView view(children);
    QEventLoop loop;
    int running = 0;
    for (auto &owned : children) {
        Child *child = owned.get();
        QProcess *process = child->process.get();
        QObject::connect(process, &QProcess::readyReadStandardOutput, &loop, [&, child, process] {
            child->pending += process->readAllStandardOutput();
            int end;
            while ((end = child->pending.indexOf('\n')) >= 0) {
                const QByteArray line = child->pending.left(end).trimmed();
                child->pending.remove(0, end + 1);
                if (line.startsWith("progress ")) {
                    const QList<QByteArray> parts = line.split(' ');
                    if (parts.size() == 3) {
                        child->done = parts.at(1).toInt();
                        child->total = parts.at(2).toInt();
                        view.update(*child);
                    }
                } else if (line.startsWith("result ")) {
                    child->result = QJsonDocument::fromJson(line.mid(7)).object();
                }
            }
        });
        QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop,
                         [&, child](int, QProcess::ExitStatus) {
                             child->ended = true;
                             if (child->result.isEmpty())
                                 child->result = failedResult(child->target.path,
                                                              CliText::text(CliText::WriteLost).arg(child->target.path));
                             view.update(*child);
                             if (--running == 0)
                                 loop.quit();
                         });
        // A child that cannot even start ends its device at once.
        QObject::connect(process, &QProcess::errorOccurred, &loop, [&, child](QProcess::ProcessError error) {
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
        ++running;
        process->start(program, arguments);
    }
    if (running > 0)
        loop.exec();
    QList<QJsonObject> results;
    for (const auto &child : children)
        results << child->result;
    return results;
}

int FleetFlash::runChild(const QString &path, const QString &file, int startTag)
{
    QTextStream out(stdout);
    QString previousVersion;
    const auto finish = [&](const DeviceReport &report) {
        QJsonObject o = report.toJson();
        o.insert(QStringLiteral("previousVersion"), previousVersion.isEmpty() ? QJsonValue() : QJsonValue(previousVersion));
        o.insert(QStringLiteral("ok"), report.exit == ExitOk);
        o.insert(QStringLiteral("exitCode"), int(report.exit));
        out << "result " << QJsonDocument(o).toJson(QJsonDocument::Compact) << Qt::endl;
        return int(report.exit);
    };
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly) || loadFirmwareImage(input.readAll()) != FirmwareLoadResult::Loaded) {
        DeviceReport refused;
        refused.path = path;
        refused.exit = ExitFileRefused;
        refused.error = CliText::text(CliText::FileUnreadable).arg(file);
        return finish(refused);
    }
    // From here until the device is back with its new firmware, restarts included, no other program
    // opens it.
    const DeviceWriteClaim claim(path);
    if (!claim.isHeld()) {
        DeviceReport held;
        held.path = path;
        held.exit = ExitDeviceHeld;
        held.held = true;
        held.error = CliText::text(claim.result() == DeviceWriteClaim::Outcome::NoPlace ? CliText::NoClaimFolder
                                                                                        : CliText::DeviceHeld)
                         .arg(path);
        return finish(held);
    }
    // A known start tag means the parent has just identified (and released) the device.
    const DeviceReport before = DeviceProbe::identify(path, startTag, startTag >= 0 ? DeviceProbe::ReleaseGraceMs : 0);
    if (before.exit != ExitOk)
        return finish(before);
    previousVersion = before.firmwareVersion;
    out << "progress 0 " << FirmwareJob::totalSteps << Qt::endl;
    // One line per percent is all a bar can show.
    int lastPercent = -1;
    DeviceReport after = FlashSession::write(before, [&out, &lastPercent](int done, int total) {
        const int percent = total > 0 ? done * 100 / total : 0;
        if (percent == lastPercent && done != total)
            return;
        lastPercent = percent;
        out << "progress " << done << ' ' << total << Qt::endl;
    });
    return finish(after);
}
