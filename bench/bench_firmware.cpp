// Firmware write time: a DSP + MCU image (about 5,960 answered frames) written into a virtual DSP
// that answers every frame after a set round trip. Reports the hub's time as a ratio to the floor
// (frames x round trip + the burst, the restart pause and the erase), and the writer's CPU time
// per frame. The transport's own cost per frame comes beside it: one report out and its echo back
// through the device layer alone, after the same round trip, so that the writer's cost above its
// transport can be told apart from the transport's (an emulated hidraw node costs more per
// report than a virtual device's socket).

#include "BufDataProce.h"
#include "DataCommunication.h"
#include "BenchFirmwareFile.h"
#include "DspFirmwareUpdateHandler.h"
#include "FirmwareJob.h"
#include "HID_UsbTool.h"
#include "HidBackend.h"
#include "LinkTimings.h"
#include "VirtualDeviceBench.h"
#include "VirtualDsp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>
#include <pthread.h>
#include <time.h>

namespace {

QString deviceDir;

double threadCpuSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

void BM_FirmwareWrite(benchmark::State &state)
{
    const int roundTripMs = int(state.range(0));
    DspFirmwareUpdateConfig config;
    config.roundTripMs = roundTripMs;
    config.eraseMs = roundTripMs;
    VirtualDsp device(deviceDir, QStringLiteral("bench"));
    auto handler = std::make_shared<DspFirmwareUpdateHandler>(config);
    const BenchDevicePath devicePath(device, handler);
    const QString path = devicePath.path;
    if (path.isEmpty()) {
        state.SkipWithError("cannot attach the virtual device");
        return;
    }
    const QByteArray file = benchDspMcuFile();

    double ratioSum = 0, cpuPerFrameSum = 0, overheadUsSum = 0;
    int frames = 0;
    for (auto _ : state) {
        HID_UsbTool::currentDevicePath = path;
        if (!HID_UsbTool::openDevice() || loadFirmwareImage(file) != FirmwareLoadResult::Loaded) {
            state.SkipWithError("cannot open the device or load the file");
            break;
        }
        FirmwareJob::firmwareMode = 1;
        HID_UsbTool::linkActive = true;

        DataCommunication worker(config.normal.startTag);
        worker.setFrameStartBytes();
        QEventLoop loop;
        bool finished = false;
        clockid_t workerClock{};
        double workerCpu = 0;
        QObject::connect(&worker, &QThread::started, &worker,
                         [&workerClock] { pthread_getcpuclockid(pthread_self(), &workerClock); },
                         Qt::DirectConnection);
        QObject::connect(&worker, &DataCommunication::closeUpDateHex, &loop, [&] {
            workerCpu = threadCpuSeconds(workerClock); // the worker idles until it is stopped
            finished = true;
            loop.quit();
        });
        QObject::connect(&worker, &DataCommunication::USB_Closed, &loop, &QEventLoop::quit);
        QObject::connect(&worker, &DataCommunication::ReOpenUSB, &loop, [&worker] {
            QElapsedTimer wait;
            wait.start();
            while (!HID_UsbTool::openDevice() && wait.elapsed() < 5000)
                QThread::msleep(10);
            worker.deviceReopened();
        });
        QTimer::singleShot(300000, &loop, &QEventLoop::quit);

        QElapsedTimer clock;
        clock.start();
        worker.start();
        loop.exec();
        const double elapsedSeconds = clock.nsecsElapsed() / 1e9;
        worker.stopWorker();
        worker.wait();
        HID_UsbTool::closeDevice();
        FirmwareJob::firmwareMode = 0;
        if (!finished) {
            state.SkipWithError("the write did not finish");
            break;
        }
        frames = handler->record().commands.size();
        const double floorSeconds = frames * roundTripMs / 1000.0 + DataCommunication::BurstSeconds
                                    + LinkTimings::restartPauseMs / 1000.0 + config.eraseMs / 1000.0;
        state.SetIterationTime(elapsedSeconds);
        ratioSum += elapsedSeconds / floorSeconds;
        overheadUsSum += (elapsedSeconds - floorSeconds) * 1e6 / frames;
        cpuPerFrameSum += workerCpu * 1e6 / frames;
        // Let the device come back from its final restart before the next round.
        device.waitForHost(false, 5000);
        QThread::msleep(config.restartDelayMs + config.restartOffMs + 200);
    }
    state.counters["frames"] = frames;
    state.counters["ratio"] = benchmark::Counter(ratioSum, benchmark::Counter::kAvgIterations);
    state.counters["cpu_us_per_frame"] = benchmark::Counter(cpuPerFrameSum, benchmark::Counter::kAvgIterations);
    state.counters["us_per_frame_above_floor"] = benchmark::Counter(overheadUsSum, benchmark::Counter::kAvgIterations);
}

// Answers every report with its own data after a set delay.
class EchoHandler : public VirtualDspHandler
{
public:
    explicit EchoHandler(int delayMs) : m_delayMs(delayMs) {}
    void outputReport(const QByteArray &report, VirtualDsp &device) override
    {
        device.queueInputReport(report.mid(1), m_delayMs);
    }

private:
    const int m_delayMs;
};

void BM_ReportRoundTrip(benchmark::State &state)
{
    const int roundTripMs = int(state.range(0));
    constexpr int Exchanges = 1000;
    VirtualDsp device(deviceDir, QStringLiteral("echo"));
    const BenchDevicePath devicePath(device, std::make_shared<EchoHandler>(roundTripMs));
    if (devicePath.path.isEmpty()) {
        state.SkipWithError("cannot attach the virtual device");
        return;
    }
    std::unique_ptr<HidDevice> hid = HidBackend::open(devicePath.path);
    if (!hid) {
        state.SkipWithError("cannot open the virtual device");
        return;
    }
    unsigned char out[HidDevice::ReportSize] = {0, 0x55};
    unsigned char in[HidDevice::ReportSize];
    double overheadUsSum = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < Exchanges; ++i) {
            out[2] = static_cast<unsigned char>(i);
            if (hid->writeReport(out, 1000) != HidIoResult::Ok || hid->readReport(in, 1000) != HidIoResult::Ok
                || in[2] != out[2]) {
                state.SkipWithError("an exchange failed");
                return;
            }
        }
        const double elapsedSeconds = clock.nsecsElapsed() / 1e9;
        state.SetIterationTime(elapsedSeconds);
        overheadUsSum += elapsedSeconds * 1e6 / Exchanges - roundTripMs * 1000.0;
    }
    state.counters["exchanges"] = Exchanges;
    state.counters["us_per_frame_above_round_trip"] = benchmark::Counter(overheadUsSum, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ReportRoundTrip)
    ->ArgNames({"round_trip_ms"})
    ->Args({1})
    ->Args({4})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

BENCHMARK(BM_FirmwareWrite)
    ->ArgNames({"round_trip_ms"})
    ->Args({1})
    ->Args({4})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    return runVirtualDeviceBenchmarks(argc, argv, deviceDir);
}
