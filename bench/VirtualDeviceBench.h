#pragma once
// Shared main of the benchmarks that run against virtual DSP devices: a quiet Qt application, a
// temporary device folder used as ZORIX_VIRTUAL_HID_DIR, then Google Benchmark. Run under
// umockdev-wrapper, the devices sit behind emulated hidraw nodes instead and the hub's Linux device
// path (hidraw, hidapi) is measured.

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include "VirtualDsp.h"

#ifdef ZORIX_BENCH_HIDRAW
#include "HidrawTestbed.h"

inline std::unique_ptr<HidrawTestbed> &benchHidrawTestbed()
{
    static std::unique_ptr<HidrawTestbed> bed;
    return bed;
}
#endif

// Plugs a benchmark device with its handler and gives the path the hub opens: the device itself,
// or a hidraw node that serves it as long as this object lives (to be declared after the device).
class BenchDevicePath
{
public:
    BenchDevicePath(VirtualDsp &device, std::shared_ptr<VirtualDspHandler> handler)
    {
        device.setHandler(std::move(handler));
        if (!device.plug())
            return;
#ifdef ZORIX_BENCH_HIDRAW
        if (HidrawTestbed *bed = benchHidrawTestbed().get()) {
            m_node = bed->add(device);
            if (bed->waitForPresence(m_node, true, 5000))
                path = m_node;
            return;
        }
#endif
        path = device.path();
    }
    ~BenchDevicePath()
    {
#ifdef ZORIX_BENCH_HIDRAW
        if (!m_node.isEmpty())
            benchHidrawTestbed()->detach(m_node);
#endif
    }
    BenchDevicePath(const BenchDevicePath &) = delete;
    BenchDevicePath &operator=(const BenchDevicePath &) = delete;

    QString path; // empty when the device or its node did not come up

private:
    QString m_node;
};

// deviceDir receives the folder in which the benchmarks attach their devices.
inline int runVirtualDeviceBenchmarks(int argc, char **argv, QString &deviceDir)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    deviceDir = dir.path();
#ifdef ZORIX_BENCH_HIDRAW
    if (HidrawTestbed::available())
        benchHidrawTestbed() = std::make_unique<HidrawTestbed>();
    else
#endif
        qputenv("ZORIX_VIRTUAL_HID_DIR", QFile::encodeName(deviceDir));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifdef ZORIX_BENCH_HIDRAW
    benchHidrawTestbed().reset();
#endif
    return 0;
}
