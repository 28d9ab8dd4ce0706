#include "host/media/ZVHostKeyframeState.h"

#include <algorithm>
#include <cmath>

namespace corvessa {

uint64_t keyframeSpacingMs(double r) {
    if (!(r > 0) || 1.5 * r <= 500) return 500;
    if (1.5 * r >= 2000) return 2000;
    return uint64_t(std::llround(1.5 * r));
}

uint64_t requestSpacingMs(double r) {
    if (!(r > 0)) return 0;
    uint64_t spacing = keyframeSpacingMs(r);
    double y = 1.25 * r + 30;
    if (y >= double(spacing)) return spacing;
    return uint64_t(std::llround(y));
}

void ZVHostKeyframeState::recordControllerRequest(std::optional<uint8_t> reason, uint64_t now,
                                                  std::optional<double> lastKeyFrameSentMs, bool keyFrameQueued) {
    uint64_t sent = 0;
    if (lastKeyFrameSentMs && std::isfinite(*lastKeyFrameSentMs) && *lastKeyFrameSentMs >= 0) {
        sent = uint64_t(*lastKeyFrameSentMs);
    }
    size_t index = reason && *reason <= 3 ? *reason : 0;
    ++reasons[index];
    bool isStale = keyFrameQueued;
    if (!isStale && requestRTTMs > 0 && honouredAtMs && now >= *honouredAtMs && (sent == 0 || sent < *honouredAtMs) &&
        now - *honouredAtMs < 1000) {
        isStale = true;
    }
    if (!isStale && requestRTTMs > 0 && sent != 0 && sent <= now && now - sent < requestSpacingMs(requestRTTMs)) {
        isStale = true;
    }
    if (isStale) {
        ++stale;
    } else {
        controllerPending = true;
    }
}

void ZVHostKeyframeState::recordResume() {
    controllerPending = true;
    resumePending = true;
    carrierWanted = true;
}

uint64_t ZVHostKeyframeState::gateSpacingMs() const {
    uint64_t spacing = keyframeSpacingMs(smoothedRTTMs);
    return repairAnnounced ? std::max(spacing, refreshPeriodMs) : spacing;
}

uint64_t ZVHostKeyframeState::gateWaitMs(uint64_t now) const {
    // From the later of the last keyframe forced and the last one out of the encoder: a forced
    // keyframe still in the encoder counts as granted.
    std::optional<uint64_t> last = lastEncodedAtMs;
    if (honouredAtMs && (!last || *honouredAtMs > *last)) last = honouredAtMs;
    if (!last) return 0;
    uint64_t spacing = gateSpacingMs();
    if (now < *last) return spacing;
    return now - *last >= spacing ? 0 : spacing - (now - *last);
}

bool ZVHostKeyframeState::shouldForceKeyframe(uint64_t now) {
    if (!priorityPending && (!controllerPending || gateWaitMs(now) > 0)) return false;
    if (controllerPending) ++honoured;
    priorityPending = false;
    controllerPending = false;
    resumePending = false;
    carrierWanted = false;
    honouredAtMs = now;
    return true;
}

void ZVHostKeyframeState::noteEncodedKeyframe(uint64_t now) {
    if (!lastEncodedAtMs || *lastEncodedAtMs <= now) lastEncodedAtMs = now;
}

}  // namespace corvessa
