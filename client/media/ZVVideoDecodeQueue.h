#pragma once
// The frames waiting for decode, bounded so that a link burst or a slow decoder never builds up
// stale video: at most 128 frames, 64 MiB and 200 ms of waiting; beyond that the queue is
// flushed and restarts from a key frame.
#include <cstdint>
#include <deque>
#include <optional>

#include "client/media/ZVVideoFrameScope.h"
#include "peerlink/ZVEncodedFrame.h"

namespace corvessa {

struct ZVQueuedVideoFrame {
    ZVEncodedFrame frame;
    std::optional<ZVVideoFrameScope> scope;
    uint64_t queuedAt = 0;  // ns of the decoder's clock
};

struct ZVVideoDecodeQueue {
    static constexpr size_t kMaximumFrames = 128;
    static constexpr uint64_t kMaximumBytes = 67'108'864;
    static constexpr uint64_t kMaximumAgeNs = 199'999'999;  // older than this is too old

    std::deque<ZVQueuedVideoFrame> frames;
    uint64_t bytes = 0;
    bool waitingForKeyframe = false;

    // Takes the frame, flushing first when a limit would be passed; true when it was refused.
    bool admit(ZVEncodedFrame frame, std::optional<ZVVideoFrameScope> scope, uint64_t now);
    // The oldest frame, taken out.
    std::optional<ZVQueuedVideoFrame> takeOldest();
    void clear();
};

}  // namespace corvessa
