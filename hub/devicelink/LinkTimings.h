#pragma once
// Every limit and delay of a device identification in one place, and the bound they give.
//
// One answer costs at most writeLimitMs + answerLimitMs: each report written waits at most
// writeLimitMs, and the answer must be complete answerLimitMs after its exchange step started (a
// silent device, a flood of reports, endless 'R' answers and half frames all end there); any
// other valid frame ends the identification at once. An attempt with start tag 0x7C asks one
// answer, with 0xFF two, and the tags are tagRetryMs apart, so one device is done within
// 3 x (writeLimitMs + answerLimitMs) + tagRetryMs = 32 s (a silent one within 5 + 2 + 5 = 12 s).
// A detection over n attached devices therefore ends within reconnectMs + n x 32 s, in status 0,
// 2, 15, 20 or 21. A stop (unplug, tile choice, closing the hub) ends a running attempt within
// HidDevice::CancelPollMs of a write and DataCommunication::ReadSliceMs of a read.
// Tests shorten the values; the hub keeps these.

#include <atomic>

struct LinkTimings
{
    static inline std::atomic<int> answerLimitMs{5000}; // one report, and a whole answer
    static inline std::atomic<int> writeLimitMs{5000};  // one report written
    static inline std::atomic<int> tagRetryMs{2000};    // before the next frame start tag
    static inline std::atomic<int> reconnectMs{1000};   // a delayed detection (reconnectTimer)
    // The firmware writer's pause after an enter-update frame, while the device restarts.
    static inline std::atomic<int> restartPauseMs{13500};
    // How long a device this process has just let go of may still answer "held".
    static constexpr int ReleaseGraceMs = 2000;
};
