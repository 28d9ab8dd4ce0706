#pragma once
// When the host forces a keyframe. A priority request (encoder start, video resume, refused
// encode call) is honoured by the next frame; a controller request (type-23 datagram) waits
// until enough time has passed since the last keyframe, the spacing growing with the round
// trip, and a request that cannot help (a keyframe is queued or has only just left) is stale.
// While the encoder sweeps an intra refresh, controller requests within one refresh period of
// the last keyframe coalesce into the next one after it: the refresh heals what was lost
// meanwhile, and a keyframe is many frames' worth of datagrams that a lossy path rarely delivers
// whole.
// A plain value guarded by the screen encoder's state lock.
#include <array>
#include <cstdint>
#include <optional>

namespace corvessa {

// 500 ms, or 1.5 round trips when longer, at most 2000 ms.
uint64_t keyframeSpacingMs(double roundTripMs);
// The shorter of keyframeSpacingMs and 1.25 round trips + 30 ms; 0 without a round trip.
uint64_t requestSpacingMs(double roundTripMs);

struct ZVHostKeyframeState {
    bool priorityPending = true;  // the first frame of an encoder is a keyframe
    bool controllerPending = false;
    std::optional<uint64_t> lastEncodedAtMs;
    std::optional<uint64_t> honouredAtMs;
    double smoothedRTTMs = 0;
    double requestRTTMs = 0;
    uint64_t refreshPeriodMs = 0;  // the encoder's intra refresh period; 0 without one
    std::array<uint64_t, 4> reasons{};
    uint64_t honoured = 0;
    uint64_t stale = 0;

    // Counts a controller request at nowMs; lastKeyFrameSentMs is when the last keyframe
    // finished sending (none or negative: none yet), keyFrameQueued whether one waits to be sent.
    void recordControllerRequest(std::optional<uint8_t> reason, uint64_t nowMs,
                                 std::optional<double> lastKeyFrameSentMs, bool keyFrameQueued);
    // Whether the frame submitted now is to be a keyframe.
    bool shouldForceKeyframe(uint64_t nowMs);
    // A keyframe came out of the encoder at nowMs (never moves the time backwards).
    void noteEncodedKeyframe(uint64_t nowMs);
};

}  // namespace corvessa
