#pragma once
// The reliable data channel's counters and round-trip figures as media pressure reads them.
#include <cstdint>

#include "peerlink/ZVPathRoundTrip.h"

namespace corvessa {

struct ZVReliablePressureSnapshot {
    uint64_t sentFragments = 0;
    uint64_t acknowledgedFragments = 0;
    uint64_t retriedFragments = 0;
    uint64_t retransmittedFragments = 0;
    double measuredRTTMilliseconds = 0;
    double minimumRTTMilliseconds = 0;
    double rttDeviationMilliseconds = 0;
    uint64_t reliableQueueDepth = 0;              // queued messages, both priorities
    uint32_t oldestReliableItemMilliseconds = 0;  // age of the oldest queued message
    uint32_t oldestControlItemMilliseconds = 0;   // age of the earliest first send of a control fragment
    uint64_t queuedBytes = 0;
    bool bulkActive = false;  // the bulk queue is not empty
    ZVPathRoundTrip path;
    uint32_t pathSampleAgeMilliseconds = 0;
    uint64_t acknowledgedBulkBytes = 0;
    uint64_t measuredBulkBytesPerSecond = 0;  // 0 unless validated within the last 15 s
};

}  // namespace corvessa
