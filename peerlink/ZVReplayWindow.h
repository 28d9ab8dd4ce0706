#pragma once
// The receive side's replay defence: the highest accepted send number and a 4096-bit window of
// the numbers below it (bit of s: bit s & 63 of word (s >> 6) & 63).
#include <array>
#include <cstdint>

namespace corvessa {

using ZVReplayWindowWords = std::array<uint64_t, 64>;

bool replayWindowContains(const ZVReplayWindowWords& window, uint64_t sendNumber);
void setReplayWindowBit(ZVReplayWindowWords& window, uint64_t sendNumber, bool on);

// The receive epoch a path has locked onto.
struct ZVPathEpoch {
    uint16_t epoch = 0;
    bool bound = false;
    bool operator==(const ZVPathEpoch&) const = default;
};

struct ZVReplayState {
    uint64_t receiveHighest = 0;
    ZVReplayWindowWords receiveWindow{};
    bool hasReceived = false;
    ZVPathEpoch receiveEpoch;

    // Seen already, or more than 4095 below the highest accepted number.
    bool isReplay(uint64_t sendNumber) const;
    // Marks an accepted number and binds the receive epoch to it.
    void record(uint64_t sendNumber);
    void reset() { *this = ZVReplayState(); }
};

}  // namespace corvessa
