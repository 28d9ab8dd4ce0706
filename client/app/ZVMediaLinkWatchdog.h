#pragma once
// The controller's watch over a quiet media link: 3 s without an authenticated datagram after the
// stream was shown starts an interruption ("media-stalled"); a reconnect command starts one too;
// only the host's acceptance of a reconnected link ends it, and 45 s after it began the session
// is given up. The application guards it with its state lock; every time is monotonic ms.
#include <cstdint>

namespace corvessa {

struct ZVMediaLinkWatchdog {
    static constexpr uint64_t kCheckIntervalMs = 100;
    static constexpr uint64_t kStallSilenceMs = 3000;
    static constexpr uint64_t kLinkLostMs = 45000;

    enum class Outcome { none, stalled, linkLost };

    bool reconnecting = false;     // a stall or a reconnect is in progress
    bool stallReported = false;    // "media-stalled" was written for this interruption
    bool reconnectRequested = false;  // a reconnect re-configured the link; acceptance is awaited
    uint64_t stalledAt = 0;        // start of the interruption
    uint64_t lastCheck = 0;
    uint32_t linkGeneration = 0;   // one more for every applied reconnect

    explicit ZVMediaLinkWatchdog(uint64_t now = 0) : stalledAt(now), lastCheck(now) {}

    // At most every 100 ms. An interruption that began after acceptance ends the session 45 s
    // later whether or not a frame was ever shown: a reconnect towards a host that never answers
    // must not say hello for ever.
    Outcome check(uint64_t now, uint64_t silenceMs, bool firstFrame, bool accepted);
    // A reconnect command is being applied: the interruption starts now unless one is running.
    void beginReconnect(uint64_t now);
    // The reconnected link was accepted: the interruption ends; gives its length in ms.
    uint32_t completeRecovery(uint64_t now);
};

}  // namespace corvessa
