#include "client/app/ZVRequestRepeat.h"

#include <algorithm>

namespace corvessa {

bool ZVRequestRepeat::isDue(uint64_t nowMs) const {
    if (!text) return false;
    if (copies == 0) return true;
    if (nowMs < lastSentAt) return false;
    uint64_t gap = copies == 1 ? 250 : copies == 2 ? 500 : copies == 3 ? 1000 : 2000;
    return nowMs - lastSentAt >= gap;
}

void ZVRequestRepeat::recordAttempt(uint64_t nowMs, std::optional<uint32_t> messageID) {
    if (messageID) {
        copies = std::min(copies + 1, kMaximumCopies);
        messageIDs.push_back(*messageID);
        if (messageIDs.size() > kRememberedMessageIDs) messageIDs.erase(messageIDs.begin());
    }
    lastSentAt = nowMs;
}

bool ZVRequestRepeat::clear(uint64_t clearVersion, bool force) {
    if (!text) return false;
    if (!force && clearVersion != version) return false;
    text.reset();
    copies = 0;
    lastSentAt = 0;
    messageIDs.clear();
    return true;
}

bool ZVRequestRepeat::clearIfDelivered(uint32_t messageID) {
    if (!text) return false;
    if (std::find(messageIDs.begin(), messageIDs.end(), messageID) == messageIDs.end()) return false;
    return clear(version, true);
}

}  // namespace corvessa
