#pragma once
// The send numbers of one path in one epoch: bits 48..63 the epoch, bits 0..47 a counter that
// runs from 1 to 2^48 - 1. A number is never handed out twice.
#include <cstdint>
#include <optional>

namespace corvessa {

struct ZVSendSequence {
    uint64_t next = 0;    // the number the next datagram carries
    uint64_t last = 0;    // the epoch's final number
    bool spent = true;    // true once last has been used (or before any epoch was installed)

    static constexpr uint64_t kCounterMask = (uint64_t(1) << 48) - 1;

    static ZVSendSequence fresh(uint32_t epoch) {
        uint64_t base = uint64_t(epoch & 0xFFFF) << 48;
        return ZVSendSequence{base | 1, base | kCounterMask, false};
    }

    // Consumes and returns the next number; none when the epoch is used up.
    std::optional<uint64_t> take() {
        if (spent) return std::nullopt;
        uint64_t n = next;
        if (n == last) {
            spent = true;
        } else {
            next = n + 1;
        }
        return n;
    }

    bool operator==(const ZVSendSequence&) const = default;
};

inline uint16_t sendNumberEpoch(uint64_t sendNumber) { return uint16_t(sendNumber >> 48); }

}  // namespace corvessa
