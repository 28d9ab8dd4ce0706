#include "peerlink/ZVAudioReorderWindow.h"

#include <algorithm>

namespace corvessa {

ZVAudioReorderWindow::ZVAudioReorderWindow(uint64_t maximumWaitMs, size_t maximumHeld, bool skipsZero)
    : maximumWaitMs_(maximumWaitMs), maximumHeld_(maximumHeld), skipsZero_(skipsZero) {}

int64_t ZVAudioReorderWindow::distance(uint32_t from, uint32_t to) const {
    int64_t d = int32_t(to - from);
    // Zero is not a number of the microphone's: a step across it is one shorter than it reads.
    if (skipsZero_ && d > 0 && to < from) --d;
    if (skipsZero_ && d < 0 && to > from) ++d;
    return d;
}

uint32_t ZVAudioReorderWindow::successor(uint32_t sequence) const {
    uint32_t next = sequence + 1;
    return skipsZero_ && next == 0 ? 1 : next;
}

void ZVAudioReorderWindow::release(Held& packet, uint32_t missingBefore, std::vector<Released>& out) {
    out.push_back(Released{packet.sequence, missingBefore, std::move(packet.payload)});
    next_ = successor(packet.sequence);
}

void ZVAudioReorderWindow::releaseInOrder(std::vector<Released>& out) {
    size_t taken = 0;
    while (taken < held_.size() && held_[taken].sequence == *next_) release(held_[taken++], 0, out);
    held_.erase(held_.begin(), held_.begin() + ptrdiff_t(taken));
}

std::vector<ZVAudioReorderWindow::Released> ZVAudioReorderWindow::take(uint32_t sequence, ZVByteView payload,
                                                                      uint64_t nowMs) {
    std::vector<Released> out;
    Held arrived{sequence, nowMs, ZVBytes(payload.begin(), payload.end())};
    const int64_t ahead = next_ ? distance(*next_, sequence) : 0;
    if (ahead < 0) return out;  // its place was played (or given up) already
    if (ahead == 0) {
        release(arrived, 0, out);
        releaseInOrder(out);
    } else {
        auto at = std::find_if(held_.begin(), held_.end(),
                               [&](const Held& held) { return distance(*next_, held.sequence) >= ahead; });
        if (at != held_.end() && at->sequence == sequence) return out;  // a repeat
        held_.insert(at, std::move(arrived));
    }

    // Give up on the first gap while it has kept the held packets long enough.
    while (!held_.empty()) {
        uint64_t oldest = std::min_element(held_.begin(), held_.end(), [](const Held& a, const Held& b) {
                              return a.arrivedMs < b.arrivedMs;
                          })->arrivedMs;
        bool waitedOut = nowMs >= oldest && nowMs - oldest >= maximumWaitMs_;
        if (!waitedOut && held_.size() <= maximumHeld_) break;
        int64_t missing = distance(*next_, held_.front().sequence);
        release(held_.front(), uint32_t(missing), out);
        held_.erase(held_.begin());
        releaseInOrder(out);
    }
    return out;
}

void ZVAudioReorderWindow::reset() {
    next_.reset();
    held_.clear();
}

}  // namespace corvessa
