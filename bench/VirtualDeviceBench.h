#pragma once
// Shared main of the benchmarks that run against virtual DSP devices: a quiet Qt application, a
// temporary device folder used as ZORIX_VIRTUAL_HID_DIR, then Google Benchmark.

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

// deviceDir receives the folder in which the benchmarks attach their devices.
inline int runVirtualDeviceBenchmarks(int argc, char **argv, QString &deviceDir)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    deviceDir = dir.path();
    qputenv("ZORIX_VIRTUAL_HID_DIR", QFile::encodeName(deviceDir));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
