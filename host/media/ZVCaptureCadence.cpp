#include "host/media/ZVCaptureCadence.h"

#include <limits>

namespace corvessa {

using platform::MediaTime;

bool ZVCaptureCadence::accept(const MediaTime& pts) {
    if (!rateGateEnabled_) return true;
    if (!pts.isNumeric()) return false;
    if (lastObserved_ && compare(pts, *lastObserved_) <= 0) return false;
    int64_t slot;
    if (!anchor_) {
        anchor_ = pts;
        slot = 1;
    } else {
        MediaTime slotStart = *anchor_ + MediaTime::make(nextSlot_, int32_t(targetFPS_));
        if (!slotStart.isNumeric()) return false;
        if (compare(pts, slotStart) < 0) {
            lastObserved_ = pts;
            return false;
        }
        MediaTime elapsed = pts - *anchor_;
        if (!elapsed.isNumeric()) return false;
        MediaTime index = elapsed.convertScale(int32_t(targetFPS_));
        if (!index.isNumeric() || index.value == std::numeric_limits<int64_t>::max() || index.value < nextSlot_) {
            return false;
        }
        slot = index.value + 1;
    }
    lastObserved_ = pts;
    nextSlot_ = slot;
    return true;
}

}  // namespace corvessa
