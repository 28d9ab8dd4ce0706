#include "client/media/ZVKeyframeRequestGate.h"

namespace corvessa {

bool ZVKeyframeRequestGate::coalesced(uint64_t nowMs) {
    if (lastRequestAt_ && nowMs >= *lastRequestAt_ && nowMs - *lastRequestAt_ < kRefreshPeriodMs) return true;
    lastRequestAt_ = nowMs;
    return false;
}

bool ZVKeyframeRequestGate::shouldRequest(Need need, uint64_t nowMs) {
    if (need == Need::concealedLoss && lastWaveAt_ && nowMs >= *lastWaveAt_ &&
        nowMs - *lastWaveAt_ <= 2 * kRefreshPeriodMs) {
        if (!waitingLossAt_) waitingLossAt_ = nowMs;
        return false;
    }
    if (need == Need::concealedLoss) waitingLossAt_.reset();  // this request, or one just sent, covers it
    return !coalesced(nowMs);
}

bool ZVKeyframeRequestGate::takeDueRequest(uint64_t nowMs) {
    if (!waitingLossAt_ || nowMs < *waitingLossAt_ || nowMs - *waitingLossAt_ < 2 * kRefreshPeriodMs) return false;
    waitingLossAt_.reset();
    return !coalesced(nowMs);
}

bool ZVKeyframeRequestGate::takeRepeatRequest(uint64_t nowMs) {
    if (!lastRequestAt_ || nowMs < *lastRequestAt_ || nowMs - *lastRequestAt_ < kRefreshPeriodMs) return false;
    lastRequestAt_ = nowMs;
    return true;
}

}  // namespace corvessa
