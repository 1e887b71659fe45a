// zorix-cli flash --all: a DSP + MCU image written into eight virtual DSPs at once, each answering
// every frame after 1 ms, against the same write into one of them. Reports the wall time of both, their
// ratio (target at most 1.15) and the CPU time the command line and its children spend per frame.
// Then zorix-cli list of eight slow-answering devices against one (target at most 1.2).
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

// Answer delay in ms given to each virtual DSP in flashAll, also used as its erase time, so the
// device's share of a write stays small and fixed.
constexpr int RoundTripMs = 1;
// Goes to both sides in flashAll: the device requires this pause and the command line is told to
// make it. Change it here only, so that the two keep agreeing.
constexpr int RestartPauseMs = 1500;
constexpr int FleetSize = 8;
constexpr int IdentifyLatencyMs = 400; // each answer of the identification, as a slow device gives it

// RUSAGE_CHILDREN counts only children that have ended and been waited for, along with the
// descendants they waited for themselves. A running child adds nothing, so take the second reading
// after QProcess has reported the end.
double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Result of one flashAll run. frames is the sum over all its devices, and ok needs both a clean
// exit of the command line and a completed write on each device.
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
    // Kept beside the devices, which share ownership, so that the records can be read once the
    // process has ended.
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
    // Keeps the child's user data in the temporary folder, apart from the real user's and gone
    // after the run.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path());
    environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"), QStringLiteral("restartPauseMs=%1,tagRetryMs=200").arg(RestartPauseMs));
    cli.setProcessEnvironment(environment);
    cli.setProcessChannelMode(QProcess::MergedChannels);
    const double cpuBefore = childrenCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    // Created before start() so that an early finish is not missed. Its wait() runs an event loop
    // in this thread until the signal comes or 600 s pass.
    QSignalSpy finished(&cli, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    cli.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"), {QStringLiteral("flash"), file, QStringLiteral("--all"), QStringLiteral("--force"), QStringLiteral("--yes")});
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

// Wall time of `zorix-cli list` over deviceCount devices that answer with the 0xFF start tag, slowly.
double listAll(int deviceCount)
{
    QTemporaryDir dir;
    std::vector<std::unique_ptr<VirtualDsp>> devices;
    for (int i = 0; i < deviceCount; ++i) {
        DspFirmwareUpdateConfig config;
        config.normal.startTag = 0xFF;
        // Far below the 5000 ms answer limit set further down, so a slow answer is still accepted.
        config.normal.latencyMs = IdentifyLatencyMs;
        devices.push_back(std::make_unique<VirtualDsp>(dir.path(), QStringLiteral("list%1").arg(i)));
        devices.back()->setHandler(std::make_shared<DspFirmwareUpdateHandler>(config));
        devices.back()->plug();
    }
    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZORIX_VIRTUAL_HID_DIR"), dir.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path());
    environment.insert(QStringLiteral("ZORIX_CLI_TEST_TIMINGS"), QStringLiteral("tagRetryMs=200,answerLimitMs=5000"));
    cli.setProcessEnvironment(environment);
    cli.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    QSignalSpy finished(&cli, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    cli.start(QStringLiteral(ZORIX_BIN_DIR "/zorix-cli"), {QStringLiteral("list")});
    finished.wait(600000);
    // A failure gives -1, which no measured time can equal; main tests for a negative value.
    return cli.exitCode() == 0 ? clock.elapsed() / 1000.0 : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Lets QSignalSpy store the ExitStatus argument of the finished signal.
    qRegisterMetaType<QProcess::ExitStatus>();
    // atoi gives 0 for text that is no number, and qMax turns that or a negative count into one
    // round.
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 1;
    QTemporaryDir files;
    const QString file = files.filePath(QStringLiteral("dsp-mcu.bin"));
    {
        // The inner scope closes and flushes the file before any child process reads it.
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(benchDspMcuFile());
    }
    QTextStream out(stdout);
    // Sums over the rounds; four takes the times of the FleetSize devices.
    double one = 0, four = 0, cpuPerFrame = 0, listOne = 0, listFleet = 0;
    for (int round = 0; round < rounds; ++round) {
        const Outcome single = flashAll(1, file);
        const Outcome fleet = flashAll(FleetSize, file);
        if (!single.ok || !fleet.ok) {
            out << "bench_cli_flash: a write failed" << Qt::endl;
            return 1;
        }
        one += single.seconds;
        four += fleet.seconds;
        // Microseconds per frame over the whole fleet: 2.386 s of CPU for 8 x 5965 = 47720 frames
        // gives 50 us.
        cpuPerFrame += fleet.cpuSeconds * 1e6 / fleet.frames;
        const double listed = listAll(1), listedFleet = listAll(FleetSize);
        if (listed < 0 || listedFleet < 0) {
            out << "bench_cli_flash: a list failed" << Qt::endl;
            return 1;
        }
        listOne += listed;
        listFleet += listedFleet;
        out << "round " << round + 1 << ": one device " << single.seconds << " s, " << FleetSize << " devices " << fleet.seconds
            << " s, " << fleet.frames / FleetSize << " frames each; list of one " << listed << " s, of " << FleetSize << " "
            << listedFleet << " s" << Qt::endl;
    }
    // Both sums cover the same rounds, so their quotient needs no division by rounds: 22 s over 20
    // s gives 1.1.
    out << "flash --all, " << FleetSize << " devices / one device: " << four / one << " (target <= 1.15)" << Qt::endl;
    out << "list, " << FleetSize << " devices / one device: " << listFleet / listOne << " (target <= 1.2)" << Qt::endl;
    out << "command line CPU per frame (parent + children, " << FleetSize << " devices): " << cpuPerFrame / rounds << " us" << Qt::endl;
    // Exit code 0 means both targets were met and 2 that at least one was missed, as with ratios
    // 1.1 and 1.25; 1 is kept for a failed run.
    return four / one <= 1.15 && listFleet / listOne <= 1.2 ? 0 : 2;
}
