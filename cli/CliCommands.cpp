#include "CliCommands.h"

#include "CliExit.h"
#include "CliText.h"
#include "DeviceProbe.h"
#include "FirmwareJob.h"
#include "FirmwareRequests.h"
#include "FleetFlash.h"
#include "HID_UsbTool.h"
#include "HidBackend.h"
#include "LinkTimings.h"
#include "ModelAppRules.h"
#include "ModelKey.h"
#include "PackedText.h"
#include "TlsTrust.h"
#include "appglobals.h"
#include "modellist.h"

#include <QCoreApplication>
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

#include <cstdio>

namespace CliCommands {

namespace {

struct Options
{
    QString command;
    QStringList positional;
    QString device;
    bool all = false;
    bool yes = false;
    bool json = false;
    bool help = false;
    int tag = -1;
    QString bad; // the first argument that could not be taken
};

Options parse(const QStringList &arguments)
{
    Options o;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        if (a == QLatin1String("--json"))
            o.json = true;
        else if (a == QLatin1String("--yes") || a == QLatin1String("-y"))
            o.yes = true;
        else if (a == QLatin1String("--all"))
            o.all = true;
        else if (a == QLatin1String("--help") || a == QLatin1String("-h"))
            o.help = true;
        else if ((a == QLatin1String("--device") || a == QLatin1String("--tag")) && i + 1 < arguments.size()) {
            const QString value = arguments.at(++i);
            if (a == QLatin1String("--device"))
                o.device = value;
            else
                o.tag = value.toInt();
        } else if (a.startsWith(QLatin1String("--device=")))
            o.device = a.mid(9);
        else if (a.startsWith(QLatin1Char('-')) && a.size() > 1 && o.bad.isEmpty())
            o.bad = a;
        else if (o.command.isEmpty())
            o.command = a;
        else
            o.positional << a;
    }
    return o;
}

void printError(const QString &line)
{
    QTextStream(stderr) << "zorix-cli: " << line << Qt::endl;
}

void printJson(const QJsonObject &document)
{
    QTextStream(stdout) << QJsonDocument(document).toJson(QJsonDocument::Indented);
}

QString cacheFolder()
{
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
bool resolveTargets(const Options &o, bool allowSeveral, QStringList *paths, CliExit *exit)
{
    const QStringList attached = HidBackend::enumerate(HID_UsbTool::VendorId, HID_UsbTool::ProductId,
                                                       HID_UsbTool::ReleaseNumber);
    if (!o.device.isEmpty()) {
        if (!attached.contains(o.device)) {
            printError(CliText::text(CliText::DeviceNotAttached).arg(o.device));
            *exit = ExitNoDevice;
            return false;
        }
        *paths = QStringList{o.device};
        return true;
    }
    if (attached.isEmpty()) {
        printError(CliText::text(CliText::NoDevice));
        *exit = ExitNoDevice;
        return false;
    }
    if (attached.size() > 1 && !o.all && !allowSeveral) {
        printError(CliText::text(CliText::SeveralDevices));
        *exit = ExitUsage;
        return false;
    }
    *paths = attached;
    return true;
}

// The first failure in listing order decides the exit code.
int firstFailure(const QList<int> &codes)
{
    for (int code : codes)
        if (code != ExitOk)
            return code;
    return ExitOk;
}

bool confirm(const Options &o, const QString &what, int count)
{
    if (o.yes)
        return true;
    QTextStream(stderr) << CliText::text(CliText::Confirm).arg(what).arg(count) << Qt::flush;
    QTextStream in(stdin);
    const QString answer = in.readLine().trimmed().toLower();
    return answer == QLatin1String("y") || answer == QLatin1String("yes");
}

// Loads a firmware file the way the writer takes it; refuses it with the reason otherwise.
CliExit loadFile(const QString &file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        printError(CliText::text(CliText::FileUnreadable).arg(file));
        return ExitFileRefused;
    }
    switch (loadFirmwareImage(input.readAll())) {
    case FirmwareLoadResult::Loaded:
        return ExitOk;
    case FirmwareLoadResult::TooShort:
        printError(CliText::text(CliText::FileRefusedTooShort).arg(file));
        break;
    case FirmwareLoadResult::NoSection:
        printError(CliText::text(CliText::FileRefusedNoSection).arg(file));
        break;
    case FirmwareLoadResult::DspImageTooShort:
        printError(CliText::text(CliText::FileRefusedDspShort).arg(file));
        break;
    }
    return ExitFileRefused;
}

void printDeviceLine(const DeviceReport &d)
{
    QTextStream out(stdout);
    out << d.path << "  release " << QStringLiteral("%1").arg(d.release, 4, 16, QLatin1Char('0'))
        << "  " << (d.held ? "held" : "free")
        << "  " << (d.firmwareVersion.isEmpty() ? QStringLiteral("-") : d.firmwareVersion)
        << "  " << (d.serialNumber.isEmpty() ? QStringLiteral("-") : d.serialNumber)
        << "  " << (d.model.isEmpty() ? QStringLiteral("-") : d.model) << Qt::endl;
}

int listCommand(const Options &o)
{
    const QStringList attached = HidBackend::enumerate(HID_UsbTool::VendorId, HID_UsbTool::ProductId,
                                                       HID_UsbTool::ReleaseNumber);
    QJsonArray devices;
    for (const QString &path : attached) {
        const DeviceReport d = DeviceProbe::identify(path);
        devices.append(d.toJson());
        if (!o.json)
            printDeviceLine(d);
        else if (!d.error.isEmpty() && !d.held)
            printError(d.error);
    }
    if (o.json)
        printJson(QJsonObject{{QStringLiteral("command"), QStringLiteral("list")}, {QStringLiteral("devices"), devices}});
    if (attached.isEmpty()) {
        printError(CliText::text(CliText::NoDevice));
        return ExitNoDevice;
    }
    return ExitOk;
}

int identifyCommand(const Options &o)
{
    QStringList paths;
    CliExit exit = ExitOk;
    if (!resolveTargets(o, true, &paths, &exit))
        return exit;
    QJsonArray devices;
    QList<int> codes;
    QTextStream out(stdout);
    for (const QString &path : paths) {
        const DeviceReport d = DeviceProbe::identify(path);
        codes << d.exit;
        QJsonObject item = d.toJson();
        item.insert(QStringLiteral("snBlock"), d.snBlock.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(d.snBlock.toHex())));
        devices.append(item);
        if (!d.error.isEmpty())
            printError(d.error);
        if (!o.json && d.answered) {
            out << "device:           " << d.path << "\n"
                << "start tag:        0x" << QString::number(d.startTag, 16).toUpper() << "\n"
                << "firmware version: " << d.firmwareVersion << "\n"
                << "model:            " << (d.model.isEmpty() ? QStringLiteral("-") : d.model) << "\n"
                << "serial number:    " << (d.serialNumber.isEmpty() ? QStringLiteral("-") : d.serialNumber) << "\n";
            if (!d.snBlock.isEmpty())
                out << "serial block:     " << d.snBlock.toHex(' ') << "\n";
            out << Qt::endl;
        }
    }
    if (o.json)
        printJson(QJsonObject{{QStringLiteral("command"), QStringLiteral("identify")}, {QStringLiteral("devices"), devices}});
    return firstFailure(codes);
}

// Writes the loaded file into the devices through one child each and reports their ends.
int writeDevices(const Options &o, const QString &command, const QString &file, const QList<FleetFlash::Target> &targets,
                 QJsonArray *devices, QList<int> *codes)
{
    const QList<QJsonObject> results = FleetFlash::run(QCoreApplication::applicationFilePath(), file, targets);
    for (const QJsonObject &r : results) {
        codes->append(r.value(QStringLiteral("exitCode")).toInt(ExitWriteFailed));
        devices->append(r);
        if (!r.value(QStringLiteral("ok")).toBool())
            printError(r.value(QStringLiteral("error")).toString());
        else if (!o.json)
            QTextStream(stdout) << CliText::text(CliText::Done).arg(r.value(QStringLiteral("path")).toString(),
                                                                  r.value(QStringLiteral("firmwareVersion")).toString())
                                << Qt::endl;
    }
    Q_UNUSED(command)
    return firstFailure(*codes);
}

int flashCommand(const Options &o)
{
    if (o.positional.size() != 1) {
        printError(QStringLiteral("flash needs one firmware file"));
        return ExitUsage;
    }
    const QString file = QFileInfo(o.positional.first()).absoluteFilePath();
    // A file the writer refuses is refused before any device is touched.
    const CliExit loaded = loadFile(file);
    if (loaded != ExitOk)
        return loaded;
    QStringList paths;
    CliExit exit = ExitOk;
    if (!resolveTargets(o, false, &paths, &exit))
        return exit;
    if (!confirm(o, QFileInfo(file).fileName(), paths.size())) {
        printError(CliText::text(CliText::Cancelled));
        return ExitCancelled;
    }
    QList<FleetFlash::Target> targets;
    for (const QString &path : paths)
        targets << FleetFlash::Target{path, -1};
    QJsonArray devices;
    QList<int> codes;
    const int code = writeDevices(o, QStringLiteral("flash"), file, targets, &devices, &codes);
    if (o.json)
        printJson(QJsonObject{{QStringLiteral("command"), QStringLiteral("flash")},
                              {QStringLiteral("file"), file},
                              {QStringLiteral("devices"), devices},
                              {QStringLiteral("exitCode"), code}});
    return code;
}

int updateCommand(const Options &o)
{
    QStringList paths;
    CliExit exit = ExitOk;
    if (!resolveTargets(o, false, &paths, &exit))
        return exit;

    QJsonArray devices;
    QList<int> codes;
    QTemporaryDir downloads;
    QHash<QString, QString> fileOfUrl; // firmware address -> fetched, checked file
    QHash<QString, QList<FleetFlash::Target>> targetsOfFile;
    QStringList fileOrder;
    for (const QString &path : paths) {
        const DeviceReport d = DeviceProbe::identify(path);
        QJsonObject item = d.toJson();
        CliExit code = d.exit;
        QString error = d.error;
        if (code == ExitOk && d.model.isEmpty()) {
            code = ExitUnknownModel;
            error = CliText::text(CliText::UnknownModel).arg(path, d.firmwareVersion);
        }
        if (code == ExitOk) {
            const FirmwareRequests::News news = FirmwareRequests::askFirmwareNews(d.model, d.firmwareVersion, d.serialNumber);
            if (!news.answered) {
                code = ExitServerUnreachable;
                error = CliText::text(CliText::ServerUnreachable).arg(news.error);
            } else if (news.candidate.isEmpty()) {
                item.insert(QStringLiteral("offeredVersion"), QJsonValue());
                if (!o.json)
                    QTextStream(stdout) << CliText::text(CliText::NoOffer).arg(path) << Qt::endl;
            } else {
                item.insert(QStringLiteral("offeredVersion"), news.version());
                QString file = fileOfUrl.value(news.url());
                if (file.isEmpty()) {
                    const FirmwareRequests::FetchResult fetched = FirmwareRequests::fetchFile(QUrl(news.url()));
                    if (fetched.outcome != FirmwareRequests::FetchOutcome::Ok) {
                        code = ExitServerUnreachable;
                        error = CliText::text(CliText::FetchFailed).arg(fetched.logLine);
                    } else {
                        file = downloads.filePath(QStringLiteral("firmware-%1.bin").arg(fileOfUrl.size()));
                        QFile out(file);
                        if (!out.open(QIODevice::WriteOnly) || out.write(fetched.body) != fetched.body.size()) {
                            code = ExitServerUnreachable;
                            error = CliText::text(CliText::FetchFailed).arg(file);
                        } else {
                            out.close();
                            code = loadFile(file);
                            if (code == ExitOk)
                                fileOfUrl.insert(news.url(), file);
                        }
                    }
                }
                if (code == ExitOk) {
                    if (!targetsOfFile.contains(file))
                        fileOrder << file;
                    targetsOfFile[file] << FleetFlash::Target{path, d.startTag};
                    continue; // its result comes from the write
                }
            }
        }
        if (!error.isEmpty()) {
            item.insert(QStringLiteral("error"), error);
            printError(error);
        }
        item.insert(QStringLiteral("ok"), code == ExitOk);
        item.insert(QStringLiteral("exitCode"), int(code));
        devices.append(item);
        codes << code;
    }
    int writeCount = 0;
    for (const QString &file : qAsConst(fileOrder))
        writeCount += targetsOfFile.value(file).size();
    if (writeCount > 0) {
        if (!confirm(o, QStringLiteral("new firmware"), writeCount)) {
            printError(CliText::text(CliText::Cancelled));
            codes << ExitCancelled;
        } else {
            for (const QString &file : qAsConst(fileOrder))
                writeDevices(o, QStringLiteral("update"), file, targetsOfFile.value(file), &devices, &codes);
        }
    }
    const int code = firstFailure(codes);
    if (o.json)
        printJson(QJsonObject{{QStringLiteral("command"), QStringLiteral("update")},
                              {QStringLiteral("devices"), devices},
                              {QStringLiteral("exitCode"), code}});
    return code;
}

int appsCommand(const Options &o)
{
    const QString folder = cacheFolder();
    QSettings records = hubSettings(QStringLiteral("jsondata"));
    QHash<QString, QString> catalogueVersion; // model key -> the catalogue's application version
    QHash<QString, QString> modelName;
    for (const ModelEntry &model : qAsConst(ModelList)) {
        catalogueVersion.insert(ModelKey(model.macName), model.catalogueObject.value(QStringLiteral("version")).toString());
        modelName.insert(ModelKey(model.macName), model.macName);
    }
    QJsonArray apps;
    QTextStream out(stdout);
    for (const QString &key : records.childKeys()) {
        if (key == QLatin1String("md5sum") || key == QLatin1String("datalist"))
            continue;
        const QString record = PackedText::unpack(records.value(key).toString());
        const QJsonObject entry = ModelApp::cachedEntry(record);
        const QString name = modelName.value(key, entry.value(QStringLiteral("macName")).toString());
        const QString executable = folder + ModelApp::executableName(name.isEmpty() ? key : name);
        const QString installed = ModelApp::installedVersion(record);
        const QString offered = catalogueVersion.value(key);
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
    if (o.json)
        printJson(QJsonObject{{QStringLiteral("command"), QStringLiteral("apps")},
                              {QStringLiteral("cacheFolder"), folder},
                              {QStringLiteral("apps"), apps}});
    return ExitOk;
}

} // namespace

QString usage()
{
    return QStringLiteral(
        "Usage: zorix-cli COMMAND [OPTIONS]\n"
        "\n"
        "Commands:\n"
        "  list                                   every attached DSP: path, release, held, firmware, serial, model\n"
        "  identify [--device PATH]               the identification exchange and its whole answer\n"
        "  flash FILE [--device PATH | --all] [--yes]\n"
        "                                         write a local firmware file\n"
        "  update [--device PATH | --all] [--yes] ask the vendor server and write what it offers\n"
        "  apps                                   installed model applications and the catalogue's versions\n"
        "\n"
        "Options:\n"
        "  --json    one JSON document on standard output\n"
        "  --yes     write without asking\n"
        "  --all     every attached DSP at once\n"
        "  --device  the device path (as `zorix-cli list` shows it)\n"
        "\n"
        "Exit codes:\n"
        "  0 success   1 usage   2 no device   3 device held by another program\n"
        "  4 write failed   5 server unreachable   6 file refused (nothing written)\n"
        "  7 device not answering   8 cancelled   9 model unknown to the saved catalogue\n");
}

int run(const QStringList &arguments)
{
    // The command line's own output is its answer; the link's debug lines stay out of the way
    // unless QT_LOGGING_RULES asks for them.
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    const Options o = parse(arguments);
    if (o.help) {
        QTextStream(stdout) << usage();
        return ExitOk;
    }
    if (!o.bad.isEmpty() || o.command.isEmpty() || (o.all && !o.device.isEmpty())) {
        if (!o.bad.isEmpty())
            printError(QStringLiteral("unknown option %1").arg(o.bad));
        QTextStream(stderr) << usage();
        return ExitUsage;
    }
    TlsTrust::ensureApplied(); // no proxy, verified TLS with ZORIX_CA_FILE, as in the hub
    applyTestTimings();
    HID_UsbTool::keepsUsbRecord = false;
    DeviceProbe::loadSavedCatalogue();

    if (o.command == QLatin1String("list"))
        return listCommand(o);
    if (o.command == QLatin1String("identify"))
        return identifyCommand(o);
    if (o.command == QLatin1String("flash"))
        return flashCommand(o);
    if (o.command == QLatin1String("update"))
        return updateCommand(o);
    if (o.command == QLatin1String("apps"))
        return appsCommand(o);
    if (o.command == QLatin1String("flash-device") && o.positional.size() == 2)
        return FleetFlash::runChild(o.positional.at(0), o.positional.at(1), o.tag);
    printError(QStringLiteral("unknown command %1").arg(o.command));
    QTextStream(stderr) << usage();
    return ExitUsage;
}

} // namespace CliCommands
