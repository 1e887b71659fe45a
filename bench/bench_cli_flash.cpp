// zorix-cli flash --all: a DSP + MCU image written into four virtual DSPs at once, each answering
// every frame after 1 ms, against the same write into one of them. Reports the wall time of both, their
// ratio (target at most 1.15) and the CPU time the command line and its children spend per frame.
// Usage: bench_cli_flash [rounds]

#include "BenchFirmwareFile.h"
#include "DspFirmwareUpdateHandler.h"
#include "VirtualDsp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>

#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int RoundTripMs = 1;
constexpr int RestartPauseMs = 1500;

double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Outcome
{
    double seconds = 0;
    double cpuSeconds = 0;
    int frames = 0;
    bool ok = false;
};

Outcome flashAll(int deviceCount, const QString &file)
{
    QTemporaryDir dir;
    std::vector<std::unique_ptr<VirtualDsp>> devices;
    std::vector<std::shared_ptr<DspFirmwareUpdateHandler>> handlers;
    for (int i = 0; i < deviceCount; ++i) {
        DspFirmwareUpdateConfig config;
        config.roundTripMs = RoundTripMs;
        config.eraseMs = RoundTripMs;
        config.requiredRestartPauseMs = RestartPauseMs;
        config.restartOffMs = 300;
        devices.push_back(std::make_unique<VirtualDsp>(dir.path(), QStringLiteral("bench%1").arg(i)));
        handlers.push_back(std::make_shared<DspFirmwareUpdateHandler>(config));
        devices.back()->setHandler(handlers.back());
        devices.back()->plug();
    }
    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZORIX_VIRTUAL_HID_DIR"), dir.path());
    environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"), QStringLiteral("restartPauseMs=%1,tagRetryMs=200").arg(RestartPauseMs));
    cli.setProcessEnvironment(environment);
    cli.setProcessChannelMode(QProcess::MergedChannels);
    const double cpuBefore = childrenCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QSignalSpy finished(&cli, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    cli.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"), {QStringLiteral("flash"), file, QStringLiteral("--all"), QStringLiteral("--yes")});
    finished.wait(600000);
    Outcome outcome;
    outcome.seconds = clock.elapsed() / 1000.0;
    outcome.cpuSeconds = childrenCpuSeconds() - cpuBefore;
    outcome.ok = cli.exitStatus() == QProcess::NormalExit && cli.exitCode() == 0;
    for (const auto &handler : handlers) {
        outcome.frames += handler->record().commands.size();
        outcome.ok = outcome.ok && handler->record().completed;
    }
    return outcome;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<QProcess::ExitStatus>();
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 1;
    QTemporaryDir files;
    const QString file = files.filePath(QStringLiteral("dsp-mcu.bin"));
    {
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(benchDspMcuFile());
    }
    QTextStream out(stdout);
    double one = 0, four = 0, cpuPerFrame = 0;
    for (int round = 0; round < rounds; ++round) {
        const Outcome single = flashAll(1, file);
        const Outcome fleet = flashAll(4, file);
        if (!single.ok || !fleet.ok) {
            out << "bench_cli_flash: a write failed" << Qt::endl;
            return 1;
        }
        one += single.seconds;
        four += fleet.seconds;
        cpuPerFrame += fleet.cpuSeconds * 1e6 / fleet.frames;
        out << "round " << round + 1 << ": one device " << single.seconds << " s, four devices " << fleet.seconds
            << " s, " << fleet.frames / 4 << " frames each" << Qt::endl;
    }
    out << "flash --all, four devices / one device: " << four / one << " (target <= 1.15)" << Qt::endl;
    out << "command line CPU per frame (parent + children, four devices): " << cpuPerFrame / rounds << " us" << Qt::endl;
    return four / one <= 1.15 ? 0 : 2;
}
