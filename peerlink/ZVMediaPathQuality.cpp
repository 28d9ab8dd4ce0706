#include "peerlink/ZVMediaPathQuality.h"

#include <algorithm>
#include <bit>

#include "peerlink/ZVDatagramFormat.h"

namespace corvessa {

void ZVMediaPathQuality::recordSequence(uint64_t s) {
    if (!sequenceHighest || (s >> 48) != (*sequenceHighest >> 48)) {
        sequenceHighest = s;
        receivedMask = 1;
        span = 1;
        return;
    }
    if (s > *sequenceHighest) {
        uint64_t d = s - *sequenceHighest;
        if (d > 63) {
            receivedMask = 1;
            d = 64;
        } else {
            receivedMask = (receivedMask << d) | 1;
        }
        span = int(std::min<uint64_t>(uint64_t(span) + d, 64));
        sequenceHighest = s;
        return;
    }
    uint64_t back = *sequenceHighest - s;
    if (span > 0 && back < uint64_t(span) && back < 64) receivedMask |= uint64_t(1) << back;
}

void ZVMediaPathQuality::recordSent(uint8_t type, ZVByteView payload, uint64_t now) {
    if (!sentAt) sentAt = now;
    if (type == ZVPacketType::ping && payload.size() == 8) {
        if (pingAt) ++missedPings;
        pingAt = now;
        if (ping) {
            ping->assign(payload.begin(), payload.end());
        } else {
            ping = ZVBytes(payload.begin(), payload.end());
        }
    }
}

bool ZVMediaPathQuality::wantsSendTime(uint8_t type) const { return !sentAt || type == ZVPacketType::ping; }

bool ZVMediaPathQuality::wantsReceiveTime(uint8_t type) const {
    if (type == ZVPacketType::hostPunch) return false;
    return !authenticatedAt || (type == ZVPacketType::pong && pingAt && ping);
}

void ZVMediaPathQuality::recordReceived(uint8_t type, ZVByteView payload, uint64_t now) {
    if (type == ZVPacketType::hostPunch) return;
    if (!authenticatedAt) authenticatedAt = now;
    if (type != ZVPacketType::pong || !pingAt || !ping) return;
    if (!std::equal(payload.begin(), payload.end(), ping->begin(), ping->end()) || now < *pingAt) return;
    uint64_t elapsed = now - *pingAt;
    rttMs = elapsed < 1'000'000 ? 1 : elapsed / 1'000'000;
    pingAt.reset();
    ping.reset();
    missedPings = 0;
}

int ZVMediaPathQuality::measuredLossPercent() const {
    if (span < 16) return 0;
    uint64_t covered = span >= 64 ? ~uint64_t(0) : ((uint64_t(1) << span) - 1);
    int received = std::popcount(receivedMask & covered);
    return (span - received) * 100 / span;
}

}  // namespace corvessa
