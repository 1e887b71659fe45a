#include "DeviceProbe.h"

#include "BufDataProce.h"
#include "CatalogueCache.h"
#include "CliText.h"
#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "HID_UsbTool.h"
#include "LinkSession.h"
#include "LinkTimings.h"
#include "modellist.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QTimer>

namespace {

enum class Verdict { Identified, Lost };

// Runs one identification attempt with the current start tag on the opened device.
Verdict runAttempt()
{
    LinkSession link;
    QEventLoop loop;
    Verdict verdict = Verdict::Lost;
    QObject::connect(&link, &LinkSession::identified, &loop, [&] { verdict = Verdict::Identified; loop.quit(); });
    QObject::connect(&link, &LinkSession::lost, &loop, [&] { verdict = Verdict::Lost; loop.quit(); });
    DataCommunication *worker = link.begin();
    worker->startIdentify();
    worker->start();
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

QJsonObject DeviceReport::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("path"), path);
    o.insert(QStringLiteral("release"), QStringLiteral("0x%1").arg(release, 4, 16, QLatin1Char('0')));
    o.insert(QStringLiteral("held"), held);
    o.insert(QStringLiteral("answered"), answered);
    o.insert(QStringLiteral("startTag"), startTag < 0 ? QJsonValue() : QJsonValue(QStringLiteral("0x") + QString::number(startTag, 16).toUpper()));
    o.insert(QStringLiteral("firmwareVersion"), firmwareVersion.isEmpty() ? QJsonValue() : QJsonValue(firmwareVersion));
    o.insert(QStringLiteral("serialNumber"), serialNumber.isEmpty() ? QJsonValue() : QJsonValue(serialNumber));
    o.insert(QStringLiteral("model"), model.isEmpty() ? QJsonValue() : QJsonValue(model));
    if (!error.isEmpty())
        o.insert(QStringLiteral("error"), error);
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
    report.release = HID_UsbTool::ReleaseNumber;
    QVector<unsigned char> tags = frameStartTagList;
    if (firstTag >= 0 && tags.contains(static_cast<unsigned char>(firstTag))) {
        tags.removeAll(static_cast<unsigned char>(firstTag));
        tags.prepend(static_cast<unsigned char>(firstTag));
    }
    if (!HID_UsbTool::isOurDevice(path)) {
        report.exit = ExitNoDevice;
        report.error = CliText::text(CliText::DeviceNotAttached).arg(path);
        return report;
    }
    for (int i = 0; i < tags.size(); ++i) {
        if (i > 0)
            pause(LinkTimings::tagRetryMs); // as the hub waits before the next start tag
        DeviceSysData::clear();
        p_Frame_Start_Tag = tags.at(i);
        if (!open(path, i > 0 ? ReleaseGraceMs : firstOpenGraceMs)) {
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
        const Verdict verdict = runAttempt();
        const QString answered = DeviceSysData::answeredVersion();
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

bool DeviceProbe::waitForListed(const QString &path, bool listed, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (HID_UsbTool::isOurDevice(path) != listed) {
        if (clock.elapsed() > timeoutMs)
            return false;
        pause(50);
    }
    return true;
}

bool DeviceProbe::open(const QString &path, int graceMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        HID_UsbTool::currentDevicePath = path;
        if (HID_UsbTool::openDevice())
            return true;
        if (HID_UsbTool::openFailure != HidOpenFailure::Held || clock.elapsed() >= graceMs)
            return false;
        pause(50);
    }
}
