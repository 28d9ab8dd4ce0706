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

bool ZVHostKeyframeState::shouldForceKeyframe(uint64_t now) {
    if (priorityPending) {
        if (controllerPending) ++honoured;
        priorityPending = false;
        controllerPending = false;
        honouredAtMs = now;
        return true;
    }
    if (!controllerPending) return false;
    if (lastEncodedAtMs) {
        if (now < *lastEncodedAtMs) return false;
        if (now - *lastEncodedAtMs < std::max(keyframeSpacingMs(smoothedRTTMs), refreshPeriodMs)) return false;
    }
    ++honoured;
    controllerPending = false;
    honouredAtMs = now;
    return true;
}

void ZVHostKeyframeState::noteEncodedKeyframe(uint64_t now) {
    if (!lastEncodedAtMs || *lastEncodedAtMs <= now) lastEncodedAtMs = now;
}

}  // namespace corvessa
