#pragma once
// Measurements of one path: first send and first answer, the last ping's round trip, missed
// pings, failing sends, and a 64-entry mask of the send numbers that arrived.
#include <cstdint>
#include <optional>

#include "common/Bytes.h"

namespace corvessa {

struct ZVMediaPathQuality {
    std::optional<uint64_t> sentAt;
    std::optional<uint64_t> authenticatedAt;
    uint64_t rttMs = 0;
    std::optional<uint64_t> pingAt;
    std::optional<ZVBytes> ping;
    int missedPings = 0;
    int failedSends = 0;
    bool sendUnavailable = false;
    std::optional<uint64_t> sequenceHighest;
    uint64_t receivedMask = 0;
    int span = 0;
    int remoteLossPercent = 0;

    void recordSequence(uint64_t sendNumber);
    void recordSent(uint8_t type, ZVByteView payload, uint64_t now);
    void recordReceived(uint8_t type, ZVByteView payload, uint64_t now);
    // Whether those two would use the time at all: the busy paths read the clock only then.
    bool wantsSendTime(uint8_t type) const;
    bool wantsReceiveTime(uint8_t type) const;
    // Percent of the covered send numbers that did not arrive; 0 while fewer than 16 are covered.
    int measuredLossPercent() const;
};

}  // namespace corvessa
