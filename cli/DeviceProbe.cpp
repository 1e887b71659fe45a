/*
 * Asks attached DSPs who they are, by opening a device and trying the frame start tags until one
 * brings an answer. identify() does this in the current process and works through the static state
 * of DeviceSysData and HID_UsbTool, so two identifications cannot share a process. For several
 * paths identifyAll() therefore starts one child each; the child runs runChild(), which prints its
 * report as a JSON line for the parent to read back. ModelList has to be filled first, by
 * loadSavedCatalogue(), where a model name is wanted.
 */
#include "DeviceProbe.h"

#include "BufDataProce.h"
#include "CatalogueCache.h"
#include "CliText.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DeviceWriteClaim.h"
#include "FleetFlash.h"
#include "HID_UsbTool.h"
#include "HidBackend.h"
#include "JsonText.h"
#include "LinkSession.h"
#include "LinkTimings.h"
#include "modellist.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <unistd.h>

namespace {

enum class Verdict { Identified, Lost };

// Runs one identification attempt with this start tag on the opened device.
Verdict runAttempt(unsigned char startTag)
{
    LinkSession link;
    QEventLoop loop;
    Verdict verdict = Verdict::Lost;
    QObject::connect(&link, &LinkSession::identified, &loop, [&] { verdict = Verdict::Identified; loop.quit(); });
    QObject::connect(&link, &LinkSession::lost, &loop, [&] { verdict = Verdict::Lost; loop.quit(); });
    DataCommunication *worker = link.begin(startTag);
    worker->startIdentify();
    worker->start();
    // No timer here bounds the wait: it ends when the link reports identified or lost, and both
    // handlers are connected before the worker starts.
    loop.exec();
    link.end();
    return verdict;
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

namespace {

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

QJsonObject DeviceReport::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("path"), path);
    o.insert(QStringLiteral("port"), textOrNull(port));
    o.insert(QStringLiteral("usbSerial"), textOrNull(usbSerial));
    o.insert(QStringLiteral("release"), release);
    o.insert(QStringLiteral("held"), held);
    o.insert(QStringLiteral("answered"), answered);
    o.insert(QStringLiteral("startTag"), startTag < 0 ? QJsonValue() : QJsonValue(startTag));
    o.insert(QStringLiteral("firmwareVersion"), textOrNull(firmwareVersion));
    o.insert(QStringLiteral("serialNumber"), textOrNull(serialNumber));
    o.insert(QStringLiteral("model"), textOrNull(model));
    o.insert(QStringLiteral("error"), textOrNull(error));
    o.insert(QStringLiteral("lastWriteInterrupted"), lastWriteInterrupted);
    return o;
}

QJsonObject DeviceReport::toResultJson(const QString &previousVersion) const
{
    QJsonObject o = toJson();
    o.insert(QStringLiteral("ok"), exit == ExitOk);
    o.insert(QStringLiteral("exitCode"), int(exit));
    o.insert(QStringLiteral("previousVersion"), textOrNull(previousVersion));
    o.insert(QStringLiteral("offeredVersion"), QJsonValue());
    return o;
}

void DeviceProbe::loadSavedCatalogue()
{
    ModelList.clear();
    const QJsonArray models = CatalogueCache::apply(QJsonArray(), false).models;
    for (const QJsonValue &model : models)
        ModelList << ModelEntry::fromCatalogue(model.toObject());
}

DeviceReport DeviceProbe::identify(const QString &path, int firstTag, int firstOpenGraceMs)
{
    DeviceReport report;
    report.path = path;
    const HidInterfaceInfo usb = HidBackend::describe(path);
    report.port = usb.port;
    report.usbSerial = usb.serialNumber;
    report.release = HID_UsbTool::ReleaseNumber;
    QVector<unsigned char> tags = frameStartTagList;
    // Moves firstTag to the front: tags A, B with firstTag B are tried as B, A. With -1, the order
    // stays as it is. tags is a copy, so the shared list does not change.
    if (firstTag >= 0 && tags.contains(static_cast<unsigned char>(firstTag))) {
        tags.removeAll(static_cast<unsigned char>(firstTag));
        tags.prepend(static_cast<unsigned char>(firstTag));
    }
    // Restarting, or just back, during another program's write: not to be touched, nor replugged.
    if (DeviceWriteClaim::claimedElsewhere(path)) {
        report.held = true;
        report.exit = ExitDeviceHeld;
        report.error = CliText::text(CliText::BeingWritten).arg(path);
        return report;
    }
    // Asked after the claim check, since a device restarting during another program's write can be
    // absent and would be told as not attached.
    if (!HID_UsbTool::isOurDevice(path)) {
        report.exit = ExitNoDevice;
        report.error = CliText::text(CliText::DeviceNotAttached).arg(path);
        return report;
    }
    for (int i = 0; i < tags.size(); ++i) {
        if (i > 0)
            pause(LinkTimings::tagRetryMs); // as the hub waits before the next start tag
        // Empties what an earlier attempt left; otherwise answeredVersion() below could return an
        // old version as the answer to this tag.
        DeviceSysData::clear();
        // From the second tag on, this process has itself just let go of the device, so a "held"
        // gets time to pass. A failed open ends the whole search, without trying the tags that
        // remain.
        if (!open(path, i > 0 ? LinkTimings::ReleaseGraceMs : firstOpenGraceMs)) {
            if (HID_UsbTool::openFailure == HidOpenFailure::Held) {
                report.held = true;
                report.exit = ExitDeviceHeld;
                report.error = CliText::text(CliText::DeviceHeld).arg(path);
            } else {
                report.exit = ExitNoDevice;
                report.error = CliText::text(CliText::DeviceNotAttached).arg(path);
            }
            return report;
        }
        const Verdict verdict = runAttempt(tags.at(i));
        const QString answered = DeviceSysData::answeredVersion();
        // A version that came in before the link was lost also counts as an answer: the report
        // then has version and tag with ExitOk, but no model or serial number. Only an attempt
        // without either goes on to the next tag.
        if (verdict == Verdict::Identified || !answered.isEmpty()) {
            report.answered = true;
            report.startTag = tags.at(i);
            report.firmwareVersion = answered;
            if (verdict == Verdict::Identified) {
                report.modelIndex = DeviceSysData::modelIndex();
                if (report.modelIndex >= 0 && report.modelIndex < ModelList.size())
                    report.model = ModelList.at(report.modelIndex).macName;
                if (report.startTag == 0xFF) {
                    report.snBlock = DeviceSysData::snBlock();
                    report.serialNumber = serialNumber();
                }
            }
            return report;
        }
    }
    report.exit = ExitNoAnswer;
    report.error = CliText::text(CliText::NoAnswer).arg(path);
    return report;
}

bool DeviceProbe::open(const QString &path, int graceMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        HID_UsbTool::currentDevicePath = path;
        if (HID_UsbTool::openDevice())
            return true;
        // The clock is read after the try, so a graceMs of 0 still gives one try. With 120 and a
        // device that stays held, tries come at about 0, 50, 100 and 150 ms, and the last returns
        // false. Failures other than Held return at once.
        if (HID_UsbTool::openFailure != HidOpenFailure::Held || clock.elapsed() >= graceMs)
            return false;
        pause(50);
    }
}

namespace {

// What the child hands over, every field of the report.
QJsonObject reportToWire(const DeviceReport &d)
{
    QJsonObject o = d.toJson();
    o.insert(QStringLiteral("snBlock"), QString::fromLatin1(d.snBlock.toHex()));
    o.insert(QStringLiteral("modelIndex"), d.modelIndex);
    o.insert(QStringLiteral("exit"), int(d.exit));
    return o;
}

DeviceReport reportFromWire(const QString &path, const QJsonObject &o)
{
    DeviceReport d;
    d.path = path;
    d.port = o.value(QStringLiteral("port")).toString();
    d.usbSerial = o.value(QStringLiteral("usbSerial")).toString();
    d.release = o.value(QStringLiteral("release")).toInt(HID_UsbTool::ReleaseNumber);
    d.held = o.value(QStringLiteral("held")).toBool();
    d.answered = o.value(QStringLiteral("answered")).toBool();
    d.startTag = o.value(QStringLiteral("startTag")).toInt(-1);
    d.firmwareVersion = o.value(QStringLiteral("firmwareVersion")).toString();
    d.serialNumber = o.value(QStringLiteral("serialNumber")).toString();
    d.snBlock = QByteArray::fromHex(o.value(QStringLiteral("snBlock")).toString().toLatin1());
    d.modelIndex = o.value(QStringLiteral("modelIndex")).toInt(-1);
    // The name is looked up in this process's ModelList and not taken from the wire, so parent and
    // child must have loaded the same catalogue for the index to mean the same model.
    if (d.modelIndex >= 0 && d.modelIndex < ModelList.size())
        d.model = ModelList.at(d.modelIndex).macName;
    const int code = o.value(QStringLiteral("exit")).toInt(ExitNoAnswer);
    // A missing or foreign code becomes ExitNoAnswer: 9 passes, 12 turns into 7. ExitUnknownModel
    // is the bound because it is the highest code; a higher one added to CliExit must take its
    // place here.
    d.exit = code >= ExitOk && code <= ExitUnknownModel ? CliExit(code) : ExitNoAnswer;
    d.error = o.value(QStringLiteral("error")).toString();
    return d;
}

// A device identified; its errors are told by the command with the others.
void announce(const DeviceReport &d)
{
    if (d.exit != ExitOk)
        return;
    QTextStream(stderr) << d.path << ": " << d.firmwareVersion << "  " << (d.model.isEmpty() ? QStringLiteral("-") : d.model)
                        << Qt::endl;
}

} // namespace

QList<DeviceReport> DeviceProbe::identifyAll(const QStringList &paths, Announce announceEach)
{
    QList<DeviceReport> reports;
    // One device needs no child. An empty list passes on below: no process starts, the loop is
    // skipped and the result is empty.
    if (paths.size() == 1) {
        reports << identify(paths.first());
        if (announceEach == Announce::EachLine)
            announce(reports.first());
        return reports;
    }
    struct Probe
    {
        std::unique_ptr<QProcess> process;
        QByteArray output;
        bool ended = false;
    };
    std::vector<Probe> probes(size_t(paths.size()));
    QEventLoop loop;
    int running = 0;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(FleetFlash::ParentVariable), QString::number(::getpid()));
    for (int i = 0; i < paths.size(); ++i) {
        Probe &probe = probes[size_t(i)];
        probe.process = std::make_unique<QProcess>();
        QProcess *process = probe.process.get();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // i is copied because the loop variable has moved on by the time this runs; what is
        // captured by reference outlives the event loop.
        const auto ended = [&, i] {
            Probe &p = probes[size_t(i)];
            // Counts each child once: a second decrement would end the loop while other children
            // still run.
            if (p.ended)
                return;
            p.ended = true;
            p.output += p.process->readAllStandardOutput();
            if (announceEach == Announce::EachLine) {
                // The last "report " is taken, so anything the child printed before it is skipped;
                // 7 is the length of that word with its space.
                const int at = p.output.lastIndexOf("report ");
                const QJsonObject wire = at >= 0 ? JsonText::object(p.output.mid(at + 7).trimmed()) : QJsonObject();
                if (!wire.isEmpty())
                    announce(reportFromWire(paths.at(i), wire));
            }
            if (--running == 0)
                loop.quit();
        };
        QObject::connect(process, &QProcess::readyReadStandardOutput, &loop, [&, i] {
            probes[size_t(i)].output += probes[size_t(i)].process->readAllStandardOutput();
        });
        QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, ended);
        QObject::connect(process, &QProcess::errorOccurred, &loop, [ended](QProcess::ProcessError error) {
            // QProcess emits no finished() for a child that never started, so it is counted here;
            // a crash does bring finished() and is left to that handler.
            if (error == QProcess::FailedToStart)
                ended();
        });
        // Raised before start(), which may fail at once and reach the decrement in ended().
        ++running;
        process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("identify-device"), paths.at(i)});
    }
    // If the children have all failed inside start(), the quit() came before exec() and will not
    // come again, so waiting would never end.
    if (running > 0)
        loop.exec();
    for (int i = 0; i < paths.size(); ++i) {
        const QByteArray &output = probes[size_t(i)].output;
        const int at = output.lastIndexOf("report ");
        const QJsonObject wire = at >= 0 ? JsonText::object(output.mid(at + 7).trimmed()) : QJsonObject();
        // A child that crashed or never started leaves no readable report; its device gets one
        // with ExitNoAnswer, so the list still matches paths one to one and in order.
        if (wire.isEmpty()) {
            DeviceReport lost;
            lost.path = paths.at(i);
            lost.release = HID_UsbTool::ReleaseNumber;
            lost.exit = ExitNoAnswer;
            lost.error = CliText::text(CliText::NoAnswer).arg(paths.at(i));
            reports << lost;
        } else {
            reports << reportFromWire(paths.at(i), wire);
        }
    }
    return reports;
}

int DeviceProbe::runChild(const QString &path)
{
    const DeviceReport report = identify(path);
    // The compact form keeps the report on one line. The parent takes the code from the "exit"
    // field in it and does not look at the child's own exit code.
    QTextStream(stdout) << "report " << QJsonDocument(reportToWire(report)).toJson(QJsonDocument::Compact) << Qt::endl;
    return int(report.exit);
}
