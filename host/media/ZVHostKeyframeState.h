#pragma once
// When the host forces a keyframe. A priority request (encoder start, refused encode call: what
// the host needs for itself) is honoured by the next frame. Everything a controller causes (a
// type-23 request, a video resume) passes one gate: it waits until enough time has passed since
// the last keyframe, the spacing growing with the round trip, so that no controller can make
// the host send keyframes faster than that. A request that cannot help (a keyframe is queued or
// has only just left) is stale.
// Toward a controller that announced repair (it sends parity reports), and while the encoder
// sweeps an intra refresh, the gate also waits one refresh period: the refresh heals what was
// lost meanwhile, and a keyframe is many frames' worth of datagrams that a lossy path rarely
// delivers whole. A controller that never announced repair keeps the plain spacing.
// After a resume nothing is sent until the gated keyframe: the frames encoded while paused never
// reached the controller.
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
    bool resumePending = false;   // no frame is sent until the pending keyframe
    bool carrierWanted = false;   // a still display: a fresh capture is to carry the pending keyframe
    bool repairAnnounced = false;  // the controller sent a repair report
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
    // The controller resumed the video: its next frame is a keyframe, through the gate.
    void recordResume();
    // Whether the frame submitted now is to be a keyframe.
    bool shouldForceKeyframe(uint64_t nowMs);
    // A keyframe came out of the encoder at nowMs (never moves the time backwards).
    void noteEncodedKeyframe(uint64_t nowMs);

    // The least time between two keyframes a controller causes.
    uint64_t gateSpacingMs() const;
    // How long a pending controller keyframe still waits at nowMs (0: it would be forced now).
    uint64_t gateWaitMs(uint64_t nowMs) const;
    // Whether a fresh capture is wanted to carry a keyframe that no regular frame will bring.
    bool wantsFreshFrame() const { return priorityPending || (controllerPending && carrierWanted); }
};

}  // namespace corvessa
