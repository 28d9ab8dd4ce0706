#pragma once
// Keeps the sound after a lost packet from coming out louder than the sound before it. Opus
// predicts each frame's band energies from the frame before; after a loss the decoder predicts
// from its concealment instead of the frame the sender encoded against, and for a few frames a
// quieter lost frame turns into a burst up to full scale. For that long after a loss, a decoded
// block whose peak is above the loudest block of the last second before the loss is scaled down
// to it. Player queue only.
#include <array>
#include <cstddef>
#include <cstdint>

namespace corvessa {

class ZVLossLevelGuard {
public:
    // How many blocks after a loss the decoder may still be off (about 80 ms of 10 ms blocks).
    static constexpr int kRecoveryBlocks = 8;
    // The blocks whose peaks make the reference (one second of 10 ms blocks).
    static constexpr size_t kHistoryBlocks = 100;

    // A packet was lost: the next blocks are held to the level before it.
    void noteLoss() { sinceLoss_ = 0; }
    // One decoded or concealed block of interleaved samples; scaled down in place when needed.
    // Returns whether it was.
    bool apply(int16_t* samples, size_t count, bool concealed);
    void reset();

private:
    int sinceLoss_ = kRecoveryBlocks;
    std::array<uint16_t, kHistoryBlocks> peaks_{};
    size_t recorded_ = 0;
};

}  // namespace corvessa
