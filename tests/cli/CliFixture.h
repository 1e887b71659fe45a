#pragma once
// What the command line's tests share: virtual DSPs with the update mode in a folder of their own,
// an isolated data folder for the write history, the saved catalogue, and zorix-cli run as a program.

#include "CatalogueCache.h"
#include "DspFirmwareUpdateHandler.h"
#include "VirtualDsp.h"
#include "appglobals.h"
#include "common/CliDspConfig.h"
#include "common/JsonLists.h"
#include "common/TestFirmware.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace cli_fixture {

constexpr int RestartPauseMs = 1500;

inline QByteArray dspAndMcuFile()
{
    QByteArray file("WDSP");
    file.reserve(0x40004 + 60);
    for (int i = 4; i < 0x40004; ++i)
        file += char((i * 13) & 0x3F);
    QByteArray mcu("WMCU");
    for (int i = 0; i < 52; ++i)
        mcu += char((i * 5) & 0x3F);
    return file + mcu;
}

// One virtual DSP with the update mode, held to the pause the command line is told to keep.
struct Device
{
    std::unique_ptr<VirtualDsp> dsp;
    std::shared_ptr<DspFirmwareUpdateHandler> handler;
    QString path() const { return dsp->path(); }
};

// A zorix-cli started as a shell starts a job: its own process group.
class JobProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// A firmware file of MCU sections long enough for the write to take a while (frames of 48 bytes).
inline QByteArray longMcuFile()
{
    QByteArray file("WMCU");
    for (int i = 0; i < 48 * 40; ++i)
        file += char((i * 11 + 5) & 0x3F);
    return file;
}

inline QByteArray randomTaggedFile()
{
    QByteArray file("WDSP");
    quint32 x = 2463534242u;
    while (file.size() < 0x50000) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        file += char(x & 0x3F); // six bits: never spells another tag
    }
    return file;
}

struct CliRun
{
    int exitCode = -1;
    QByteArray out;
    QString err;
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
    QJsonArray devices() const { return json().value(QStringLiteral("devices")).toArray(); }
};

} // namespace cli_fixture
using namespace cli_fixture;

class CliFixture : public QObject
{
protected:
    std::unique_ptr<QTemporaryDir> deviceDir;
    std::unique_ptr<QTemporaryDir> fileDir;
    std::unique_ptr<QTemporaryDir> dataDir; // the user's data folder: the write history
    std::vector<Device> devices;
    QProcessEnvironment environment;

    Device &addDevice(const QString &label, unsigned char tag, const QByteArray &version,
                      const std::function<void(DspFirmwareUpdateConfig &)> &shape = {})
    {
        DspFirmwareUpdateConfig config = cliDspConfig(tag, version, RestartPauseMs);
        if (shape)
            shape(config);
        Device device;
        device.dsp = std::make_unique<VirtualDsp>(deviceDir->path(), label);
        device.handler = std::make_shared<DspFirmwareUpdateHandler>(config);
        device.dsp->setHandler(device.handler);
        [&] { QVERIFY(device.dsp->plug()); }();
        devices.push_back(std::move(device));
        return devices.back();
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(fileDir->filePath(name));
        [&] { QVERIFY(file.open(QIODevice::WriteOnly)); }();
        file.write(bytes);
        return file.fileName();
    }

    CliRun cli(const QStringList &arguments, int timeoutMs = 120000, const QString &workingFolder = QString())
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        if (!workingFolder.isEmpty())
            process.setWorkingDirectory(workingFolder);
        process.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"), arguments);
        QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        [&] { QVERIFY(process.waitForStarted()); }();
        process.closeWriteChannel(); // a confirmation question reads the end of input
        if (process.state() != QProcess::NotRunning)
            finished.wait(timeoutMs);
        CliRun run;
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = process.readAllStandardOutput();
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Reads the command's error output into err until it holds text; false when the command went
    // quiet for timeoutMs first.
    static bool readErrorUntil(QProcess &process, QString &err, const QString &text, int timeoutMs)
    {
        QSignalSpy more(&process, &QProcess::readyReadStandardError);
        err += QString::fromUtf8(process.readAllStandardError());
        while (!err.contains(text)) {
            if (!more.wait(timeoutMs))
                return false;
            err += QString::fromUtf8(process.readAllStandardError());
        }
        return true;
    }

    // The write history as the command line prints it.
    QJsonArray history()
    {
        const CliRun run = cli({QStringLiteral("history"), QStringLiteral("--json")});
        return run.json().value(QStringLiteral("writes")).toArray();
    }

    // The hub's saved catalogue, and English lines: once per test program.
    void setUpProgram()
    {
        qRegisterMetaType<QProcess::ExitStatus>();
        // The hub's saved catalogue: the command line recognises models from it.
        QJsonArray models;
        models << QJsonObject{{"macName", "ZX-DSP12 Pro"}, {"mcuVersion", "DSP12P20"}, {"version", "1.2.0"}}
               << QJsonObject{{"macName", "ZX-DSP48"}, {"mcuVersion", "DSP48A1V"}, {"version", "2.0.0"}};
        CatalogueCache::apply(models, true);
        // The lines the tests read are the English ones.
        hubSettings(QStringLiteral("setting")).setValue(QStringLiteral("langID"), 1);
    }

    void setUpTest()
    {
        deviceDir = std::make_unique<QTemporaryDir>();
        fileDir = std::make_unique<QTemporaryDir>();
        dataDir = std::make_unique<QTemporaryDir>();
        devices.clear();
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataDir->path());
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        environment.insert(QStringLiteral("ZORIX_VIRTUAL_HID_DIR"), deviceDir->path());
        environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"),
                           QStringLiteral("restartPauseMs=%1,tagRetryMs=200,answerLimitMs=3000").arg(RestartPauseMs));
    }

    void tearDownTest() { devices.clear(); }
};
