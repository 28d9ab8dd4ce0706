#include "peerlink/ZVReplayWindow.h"

namespace corvessa {

bool replayWindowContains(const ZVReplayWindowWords& window, uint64_t sendNumber) {
    return (window[(sendNumber >> 6) & 63] >> (sendNumber & 63)) & 1;
}

void setReplayWindowBit(ZVReplayWindowWords& window, uint64_t sendNumber, bool on) {
    uint64_t bit = uint64_t(1) << (sendNumber & 63);
    uint64_t& word = window[(sendNumber >> 6) & 63];
    word = on ? (word | bit) : (word & ~bit);
}

bool ZVReplayState::isReplay(uint64_t s) const {
    if (!hasReceived || receiveHighest < s) return false;
    return receiveHighest - s > 4095 || replayWindowContains(receiveWindow, s);
}

void ZVReplayState::record(uint64_t s) {
    if (!hasReceived) {
        receiveWindow.fill(0);
    } else if (receiveHighest < s) {
        if (s - receiveHighest >= 4096) {
            receiveWindow.fill(0);
        } else {
            // Those slots held numbers 4096 lower than the ones now becoming current.
            for (uint64_t n = receiveHighest + 1; n < s; ++n) setReplayWindowBit(receiveWindow, n, false);
        }
    }
    setReplayWindowBit(receiveWindow, s, true);
    if (!hasReceived || s > receiveHighest) receiveHighest = s;
    hasReceived = true;
    receiveEpoch = ZVPathEpoch{uint16_t(s >> 48), true};
}

}  // namespace corvessa
