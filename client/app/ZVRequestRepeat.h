#pragma once
// One control request of one kind that the controller repeats until the host answers it: the
// pending text, how many copies went out and when, and the message IDs of the last copies so a
// delivery acknowledgement can be matched to it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvessa {

struct ZVRequestRepeat {
    static constexpr int64_t kMaximumCopies = 64;
    static constexpr size_t kRememberedMessageIDs = 8;

    uint64_t version = 0;
    std::optional<std::string> text;
    int64_t copies = 0;
    uint64_t lastSentAt = 0;  // uptime ms of the last attempt, 0 = none
    std::vector<uint32_t> messageIDs;

    // A copy is due at once, then after 250, 500, 1000 and from then on 2000 ms.
    bool isDue(uint64_t nowMs) const;
    // One attempt at nowMs; messageID is what the channel gave for the copy, if it went out.
    void recordAttempt(uint64_t nowMs, std::optional<uint32_t> messageID);
    // Ends the repeats when the version matches (or forced); false when nothing was pending.
    bool clear(uint64_t clearVersion, bool force);
    // Ends the repeats when one of the copies is the acknowledged message.
    bool clearIfDelivered(uint32_t messageID);
};

}  // namespace corvessa
