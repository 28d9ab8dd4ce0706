#pragma once
// Puts numbered sound packets back in the order they were sent. A packet that arrives ahead of
// one still missing is held until the missing one comes, or until the oldest held packet has
// waited `maximumWaitMs` (checked as packets arrive) or more than `maximumHeld` packets are held;
// then the missing ones are given up and the held packets go on, the first of them saying how
// many were lost before it, so that the receiver can conceal the loss. A packet older than the
// last one handed on, or one already held, is dropped: its place has been played.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/Bytes.h"

namespace corvessa {

class ZVAudioReorderWindow {
public:
    struct Released {
        uint32_t sequence = 0;
        uint32_t missingBefore = 0;  // packets given up right before this one
        ZVBytes payload;
        bool operator==(const Released&) const = default;
    };

    // skipsZero: the numbering goes from 0xFFFFFFFF to 1 (the microphone's), else to 0.
    ZVAudioReorderWindow(uint64_t maximumWaitMs, size_t maximumHeld, bool skipsZero);

    // One packet that arrived at nowMs; gives what is due now, in order (possibly nothing).
    std::vector<Released> take(uint32_t sequence, ZVByteView payload, uint64_t nowMs);
    // Forgets everything: the next packet starts the numbering again.
    void reset();

    size_t held() const { return held_.size(); }

private:
    struct Held {
        uint32_t sequence;
        uint64_t arrivedMs;
        ZVBytes payload;
    };

    // Signed distance from `from` to `to` in the numbering.
    int64_t distance(uint32_t from, uint32_t to) const;
    uint32_t successor(uint32_t sequence) const;
    // Hands on the held packets that follow the next expected one without a gap.
    void releaseInOrder(std::vector<Released>& out);
    void release(Held& packet, uint32_t missingBefore, std::vector<Released>& out);

    const uint64_t maximumWaitMs_;
    const size_t maximumHeld_;
    const bool skipsZero_;
    std::optional<uint32_t> next_;
    std::vector<Held> held_;  // ascending by distance from next_
};

}  // namespace corvessa
