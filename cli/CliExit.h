#pragma once
// Exit codes of zorix-cli; the manual page and --help list them. A run over several devices ends
// with the code of the first device (in listing order) that failed.

enum CliExit : int {
    ExitOk = 0,
    ExitUsage = 1,          // bad arguments, or several devices and neither --device nor --all
    ExitNoDevice = 2,       // no DSP attached, or the named one is not attached
    ExitDeviceHeld = 3,     // another program (the hub) holds the device
    ExitWriteFailed = 4,    // the write ended early: unplugged, silent device, refused frame
    ExitServerUnreachable = 5, // the vendor server gave no answer, or the file could not be fetched
    ExitFileRefused = 6,    // the firmware writer refuses the file; nothing was written
    ExitNoAnswer = 7,       // the device did not answer the identification with either start tag
    ExitCancelled = 8,      // the confirmation was not given
    ExitUnknownModel = 9,   // update: the saved catalogue knows no model for the device's version
};
