#pragma once
// The host's round trip to its guest: pings at most every 500 ms, each carrying the send time
// as its counter; echoes are matched against the pings still outstanding (10 s at most) and
// feed a latest and a smoothed round-trip time. The caller holds the application's state lock.
#include <cstdint>
#include <deque>
#include <optional>

namespace corvessa {

struct ZVHostGuestRTT {
    static constexpr uint64_t kPingIntervalNanoseconds = 500'000'000;
    static constexpr uint64_t kOutstandingLimitNanoseconds = 10'000'000'000;

    double smoothedMs = 0;
    double latestMs = 0;
    std::optional<uint64_t> lastPingAtNanoseconds;
    std::optional<uint64_t> lastAcceptedCounter;
    std::deque<uint64_t> outstanding;

    // The counter of a ping to send now, or none when the last one is too recent.
    std::optional<uint64_t> nextPing(uint64_t nowNanoseconds);
    // True when the echo matched an outstanding ping and updated the times.
    bool acceptEcho(uint64_t counter, uint64_t nowNanoseconds);
    void reset() { *this = ZVHostGuestRTT{}; }
};

}  // namespace corvessa
