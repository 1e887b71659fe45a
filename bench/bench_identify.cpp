// Identification time: from start() of the worker to readSysDataOver(), against a virtual device
// that answers after a set latency, and its ratio to the protocol's own floor
// (exchanges x (latency + step sleep)).

#include "DataCommunication.h"
#include "DeviceSysData.h"
#include "DspProtocolHandler.h"
#include "HID_UsbTool.h"
#include "VirtualDeviceBench.h"
#include "VirtualDsp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// At file scope because a benchmark function gets only its state: main hands it to
// runVirtualDeviceBenchmarks, and BM_Identify makes its VirtualDsp from it.
QString deviceDir;

void BM_Identify(benchmark::State &state)
{
    const unsigned char tag = static_cast<unsigned char>(state.range(0));
    const int latencyMs = int(state.range(1));
    // The floor counts two exchanges for tag 0xFF and one for 0x7C: at 10 ms latency that is 2 x
    // (10 + StepSleepMs) against 1 x (10 + StepSleepMs).
    const int exchanges = tag == 0xFF ? 2 : 1;
    const double floorMs = exchanges * double(latencyMs + DataCommunication::StepSleepMs);

    DspProtocolConfig config;
    config.startTag = tag;
    config.latencyMs = latencyMs;
    VirtualDsp device(deviceDir, QStringLiteral("bench"));
    const BenchDevicePath devicePath(device, std::make_shared<DspProtocolHandler>(config));
    const QString path = devicePath.path;
    if (path.isEmpty()) {
        state.SkipWithError("cannot attach the virtual device");
        return;
    }
    const QStringList models{QStringLiteral("DSP48A1V203")};

    double ratioSum = 0;
    for (auto _ : state) {
        HID_UsbTool::currentDevicePath = path;
        if (!HID_UsbTool::openDevice()) {
            state.SkipWithError("cannot open the virtual device");
            break;
        }
        HID_UsbTool::linkActive = true;

        DataCommunication worker(tag);
        QEventLoop loop;
        bool identified = false;
        // Only readSysDataOver sets identified; USB_Closed and the 10 s timer just end the loop,
        // so a run that ends by them is reported as an error and not timed.
        QObject::connect(&worker, &DataCommunication::readSysDataOver, &loop, [&] {
            identified = true;
            loop.quit();
        });
        QObject::connect(&worker, &DataCommunication::USB_Closed, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        worker.startIdentify(models);

        QElapsedTimer clock;
        clock.start();
        worker.start();
        loop.exec();
        // Taken before the worker is stopped, so that its shutdown is not counted.
        const double elapsedSeconds = clock.nsecsElapsed() / 1e9;

        // The worker has to end before the device is closed under it and before it goes out of
        // scope.
        worker.stopWorker();
        worker.wait();
        HID_UsbTool::closeDevice();
        if (!identified) {
            state.SkipWithError("the device was not identified");
            break;
        }
        state.SetIterationTime(elapsedSeconds);
        ratioSum += elapsedSeconds * 1000.0 / floorMs;
    }
    state.counters["floor_ms"] = floorMs;
    // kAvgIterations divides the sum by the iterations, which gives the mean ratio; 1.0 would be
    // the floor itself.
    state.counters["ratio"] = benchmark::Counter(ratioSum, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Identify)
    ->ArgNames({"tag", "latency_ms"})
    ->ArgsProduct({{0x7C, 0xFF}, {0, 10, 50}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    return runVirtualDeviceBenchmarks(argc, argv, deviceDir);
}
