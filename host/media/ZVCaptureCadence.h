#pragma once
// Decides which captured frames belong to the output frame rate. Without a GPU the capture runs
// at twice the rate and this gate passes at most one frame per slot of 1/targetFPS, the slots
// aligned to the first frame that passed. Used on the capture queue only (no lock).
#include <cstdint>
#include <optional>

#include "platform/MediaTime.h"

namespace corvessa {

class ZVCaptureCadence {
public:
    ZVCaptureCadence(int64_t captureTargetFPS, int64_t targetFPS, bool rateGateEnabled)
        : captureTargetFPS_(captureTargetFPS), targetFPS_(targetFPS), rateGateEnabled_(rateGateEnabled) {}

    bool accept(const platform::MediaTime& presentationTime);

    int64_t captureTargetFPS() const { return captureTargetFPS_; }
    int64_t targetFPS() const { return targetFPS_; }
    bool rateGateEnabled() const { return rateGateEnabled_; }
    int64_t nextSlot() const { return nextSlot_; }

private:
    int64_t captureTargetFPS_;
    int64_t targetFPS_;
    bool rateGateEnabled_;
    std::optional<platform::MediaTime> anchor_;
    std::optional<platform::MediaTime> lastObserved_;
    int64_t nextSlot_ = 1;
};

}  // namespace corvessa
