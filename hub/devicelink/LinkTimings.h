#pragma once
// Every limit and delay of a device identification in one place, and the bound they give.
//
// One attempt (one device, one frame start tag) ends within writeLimitMs + answerLimitMs: each
// report written waits at most writeLimitMs, and the answer must be complete answerLimitMs after
// the step started (a silent device, a flood of reports, endless 'R' answers and half frames all
// end there). A device is tried with each start tag, tagRetryMs apart, so it takes at most
// 2 x (writeLimitMs + answerLimitMs) + tagRetryMs = 22 s, and a detection over n attached devices
// ends within reconnectMs + n x 22 s in status 0, 2, 15, 20 or 21. An unplug, a stop or closing
// the hub ends a running attempt within HidDevice::CancelPollMs of a write and
// DataCommunication::ReadSliceMs of a read. Tests shorten the values; the hub keeps these.

#include <atomic>

struct LinkTimings
{
    static inline std::atomic<int> answerLimitMs{5000}; // one report, and a whole answer
    static inline std::atomic<int> writeLimitMs{5000};  // one report written
    static inline std::atomic<int> tagRetryMs{2000};    // before the next frame start tag
    static inline std::atomic<int> reconnectMs{1000};   // a delayed detection (reconnectTimer)
};
