#include "client/app/ZVMediaLinkWatchdog.h"

#include <algorithm>

namespace corvessa {

ZVMediaLinkWatchdog::Outcome ZVMediaLinkWatchdog::check(uint64_t now, uint64_t silenceMs, bool firstFrame,
                                                         bool accepted) {
    if (now >= lastCheck && now - lastCheck < kCheckIntervalMs) return Outcome::none;
    lastCheck = now;
    if (reconnecting) {
        return now >= stalledAt && now - stalledAt >= kLinkLostMs ? Outcome::linkLost : Outcome::none;
    }
    if (silenceMs >= kStallSilenceMs && firstFrame && accepted && !stallReported) {
        stallReported = true;
        reconnecting = true;
        stalledAt = now;
        return Outcome::stalled;
    }
    return Outcome::none;
}

void ZVMediaLinkWatchdog::beginReconnect(uint64_t now) {
    if (reconnecting) return;
    reconnecting = true;
    stalledAt = now;
}

uint32_t ZVMediaLinkWatchdog::completeRecovery(uint64_t now) {
    uint64_t elapsed = now >= stalledAt ? now - stalledAt : 0;
    reconnecting = false;
    reconnectRequested = false;
    stallReported = false;
    return uint32_t(std::min<uint64_t>(elapsed, UINT32_MAX));
}

}  // namespace corvessa
