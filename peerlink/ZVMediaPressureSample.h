#pragma once
// What an application reports of its media state at each media-pressure sample.
#include <cstdint>

namespace corvessa {

struct ZVMediaPressureSample {
    uint64_t now = 0;  // uptime ms
    bool mediaActive = false;
    double pingRTTMilliseconds = 0;
    uint32_t mediaQueue = 0;    // controller: decoder backlog; host: 1 while a captured frame waits
    uint32_t networkQueue = 0;  // host: frames pending on the network
    uint32_t audioQueuedMilliseconds = 0;
    uint32_t audioUnderruns = 0;           // running total
    uint32_t inputAgeMilliseconds = 0;     // oldest unacknowledged input record
    uint32_t heartbeatAgeMilliseconds = 0;  // since the peer's last authenticated datagram
};

}  // namespace corvessa
