#include "client/media/ZVKeyframeRequestGate.h"

namespace corvessa {

bool ZVKeyframeRequestGate::shouldRequest(Need need, uint64_t nowMs) {
    if (need == Need::concealedLoss && lastWaveAt_ && nowMs >= *lastWaveAt_ &&
        nowMs - *lastWaveAt_ <= 2 * kRefreshPeriodMs) {
        return false;
    }
    if (lastRequestAt_ && nowMs >= *lastRequestAt_ && nowMs - *lastRequestAt_ < kRefreshPeriodMs) return false;
    lastRequestAt_ = nowMs;
    return true;
}

}  // namespace corvessa
