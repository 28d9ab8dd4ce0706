#include "client/media/ZVStreamGuard.h"

#include <algorithm>
#include <iterator>

#include "client/media/ZVAdaptiveBitrate.h"

namespace corvessa {

namespace {

constexpr std::string_view kVerdictNames[] = {"none", "good", "accept", "revert"};

double expectedOrDefault(double expectedFps) { return expectedFps > 0 ? expectedFps : 60; }

double frameLoss(const ZVStreamSample& sample, uint64_t& frames) {
    frames = uint64_t(sample.framesComplete) + uint64_t(sample.framesLost);
    return frames == 0 ? 0 : double(sample.framesLost) / double(frames);
}

}  // namespace

std::string_view rawValue(ZVStreamGuardVerdict verdict) { return kVerdictNames[size_t(verdict)]; }

std::optional<ZVStreamGuardVerdict> streamGuardVerdict(std::string_view text) {
    for (size_t i = 0; i < std::size(kVerdictNames); ++i) {
        if (kVerdictNames[i] == text) return ZVStreamGuardVerdict(i);
    }
    return std::nullopt;
}

bool streamCollapsed(const ZVStreamSample& sample, double expectedFps, bool fpsTest) {
    if (!sample.transportAlive) return false;
    uint64_t frames = 0;
    double lostFrames = frameLoss(sample, frames);
    if (frames >= 2 && lostFrames >= 0.5) return true;
    auto fragments = lossFraction(sample);
    if (fragments.total >= 20 && fragments.loss >= 0.25) return true;
    if (sample.framesComplete == 0 && sample.fragmentsReceived >= 20) return true;
    return fpsTest && sample.renderedFps < std::max(1.0, 0.1 * expectedOrDefault(expectedFps));
}

bool streamHealthy(const ZVStreamSample& sample, double expectedFps, bool fpsTest) {
    if (!sample.transportAlive || streamCollapsed(sample, expectedFps, fpsTest)) return false;
    auto fragments = lossFraction(sample);
    if (fragments.total >= 10 && fragments.loss >= 0.05) return false;
    uint64_t frames = 0;
    double lostFrames = frameLoss(sample, frames);
    if (frames >= 2 && lostFrames >= 0.2) return false;
    return !fpsTest || sample.renderedFps >= std::min(15.0, 0.5 * expectedOrDefault(expectedFps));
}

ZVStreamGuardVerdict ZVStreamGuard::step(const ZVStreamSample& sample, double expectedFps, bool fpsTest) {
    if (!active) return ZVStreamGuardVerdict::none;
    if (!sample.transportAlive) {
        healthySamples = 0;
        collapseSamples = 0;
        return ZVStreamGuardVerdict::none;
    }
    if (streamCollapsed(sample, expectedFps, fpsTest)) {
        if (!probation) {
            collapseSamples = 0;
            healthySamples = 0;
            return ZVStreamGuardVerdict::none;
        }
        ++collapseSamples;
        ++collapseTotal;
        collapseSeen = true;
        healthySamples = 0;
        if (collapseSamples >= 3 || collapseTotal >= 5) {
            probation = false;
            collapseSeen = false;
            collapseSamples = 0;
            collapseTotal = 0;
            healthySamples = 0;
            return ZVStreamGuardVerdict::revert;
        }
        return ZVStreamGuardVerdict::none;
    }
    collapseSamples = 0;
    bool healthy = streamHealthy(sample, expectedFps, fpsTest);
    healthySamples = healthy ? healthySamples + 1 : 0;
    if (probation) {
        if (healthySamples >= 10 || sample.nowMs - probationStartedAt >= 60000) {
            healthySamples = 0;
            collapseSamples = 0;
            collapseTotal = 0;
            collapseSeen = false;
            haveGood = true;
            probation = false;
            return ZVStreamGuardVerdict::accept;
        }
        return ZVStreamGuardVerdict::none;
    }
    if (healthy && healthySamples >= 5) {
        haveGood = true;
        return ZVStreamGuardVerdict::good;
    }
    return ZVStreamGuardVerdict::none;
}

}  // namespace corvessa
