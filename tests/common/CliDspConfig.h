#pragma once
// The update-mode DSP that the command line's tests write: the start tag and version it answers, the
// version it comes back with (the same text ending in "02"), held to the restart pause the command
// line is told to keep, and back from each restart well within it.

#include "DspFirmwareUpdateHandler.h"

inline DspFirmwareUpdateConfig cliDspConfig(unsigned char tag, const QByteArray &version, int restartPauseMs)
{
    DspFirmwareUpdateConfig config;
    config.normal.startTag = tag;
    config.normal.version = version;
    config.newVersion = version.left(9) + "02";
    config.requiredRestartPauseMs = restartPauseMs;
    config.restartOffMs = 300;
    return config;
}
