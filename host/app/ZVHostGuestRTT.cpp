#include "host/app/ZVHostGuestRTT.h"

#include <algorithm>

namespace corvessa {

std::optional<uint64_t> ZVHostGuestRTT::nextPing(uint64_t now) {
    if (lastPingAtNanoseconds && now - *lastPingAtNanoseconds < kPingIntervalNanoseconds &&
        now >= *lastPingAtNanoseconds) {
        return std::nullopt;
    }
    std::erase_if(outstanding, [now](uint64_t c) { return now >= c && now - c > kOutstandingLimitNanoseconds; });
    outstanding.push_back(now);
    lastPingAtNanoseconds = now;
    return now;
}

bool ZVHostGuestRTT::acceptEcho(uint64_t counter, uint64_t now) {
    auto found = std::find(outstanding.begin(), outstanding.end(), counter);
    if (found == outstanding.end() || now < counter) return false;
    outstanding.erase(found);
    if (now - counter > kOutstandingLimitNanoseconds) return false;
    if (lastAcceptedCounter && counter <= *lastAcceptedCounter) return false;
    latestMs = double(now - counter) / 1'000'000.0;
    if (latestMs <= 10'000) {
        smoothedMs = smoothedMs > 0 ? 0.125 * latestMs + 0.875 * smoothedMs : latestMs;
    }
    lastAcceptedCounter = counter;
    return true;
}

}  // namespace corvessa
