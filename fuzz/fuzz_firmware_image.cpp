// Feeds arbitrary firmware files to the loader and runs the frame generator to its end.
// Files are small here; the DSP window is exercised by an input that starts with a DSP tag and is
// stretched to the window size with its own bytes.

#include "BufDataProce.h"
#include "FirmwareFileSummary.h"
#include "FirmwareJob.h"

#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    FirmwareJob::firmwareMode = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // Byte 0 bit 0: repeat the input up to the size of a DSP file.
    const bool stretch = data[0] & 1;
    QByteArray file(reinterpret_cast<const char *>(data + 1), int(size - 1));
    if (stretch && !file.isEmpty()) {
        const QByteArray unit = file;
        while (file.size() < FirmwareJob::DspFileMinimum)
            file += unit;
    }

    // The summary shown before a write: its sections lie inside the file.
    const FirmwareFileSummary summary = FirmwareFileSummary::of(file);
    for (const FirmwareFileSummary::Section &section : summary.sections)
        if (section.offset < 0 || section.size < 0 || section.offset + 4 + section.size > file.size())
            std::abort();

    const FirmwareLoadResult result = loadFirmwareImage(file);
    if (result != FirmwareLoadResult::Loaded)
        return 0;
    if (FirmwareJob::totalSteps <= 0)
        std::abort();

    // Every generated frame fits one report, and the generator comes to an end.
    int frames = 0;
    BufDataProce builder;
    for (;;) {
        const QList<FirmwareJob::QueuedFrame> next = FirmwareJob::nextFrames(builder);
        if (next.isEmpty())
            break;
        for (const FirmwareJob::QueuedFrame &f : next) {
            if (f.frame.isEmpty() || f.frame.size() > 64)
                std::abort();
            if (f.kind == 0x39)
                FirmwareJob::updateFinished = true;
        }
        frames += next.size();
        if (frames > file.size() + 64)
            std::abort();
    }
    return 0;
}
