#pragma once
// The once-a-second sample of the video stream that the stream policy steers by.
#include <cstdint>

namespace corvessa {

// What the stream policy is handed once a second: deltas of the media receiver's counters.
struct ZVStreamSample {
    uint32_t nowMs = 0;
    uint32_t intervalMs = 0;
    uint32_t fragmentsReceived = 0;
    uint32_t fragmentsLost = 0;
    uint32_t framesComplete = 0;
    uint32_t framesLost = 0;
    uint64_t videoBytes = 0;
    double renderedFps = 0;
    double rttMs = 0;
    bool transportAlive = false;
};

}  // namespace corvessa
