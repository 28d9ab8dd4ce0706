#include "client/media/ZVVideoDecodeQueue.h"

namespace corvessa {

bool ZVVideoDecodeQueue::admit(ZVEncodedFrame frame, std::optional<ZVVideoFrameScope> scope, uint64_t now) {
    if (waitingForKeyframe && !frame.keyFrame) return true;
    uint64_t size = frame.bytes.size();
    bool aged = !frames.empty() && now >= frames.front().queuedAt && now - frames.front().queuedAt > kMaximumAgeNs;
    bool flush = size > kMaximumBytes || aged || frames.size() >= kMaximumFrames || bytes + size > kMaximumBytes;
    if (flush) {
        clear();
        // The stream can restart only from a key frame the queue can hold.
        if (!frame.keyFrame || size > kMaximumBytes) {
            waitingForKeyframe = true;
            return true;
        }
    }
    frames.push_back(ZVQueuedVideoFrame{std::move(frame), std::move(scope), now});
    bytes += size;
    waitingForKeyframe = false;
    return false;
}

std::optional<ZVQueuedVideoFrame> ZVVideoDecodeQueue::takeOldest() {
    if (frames.empty()) return std::nullopt;
    ZVQueuedVideoFrame oldest = std::move(frames.front());
    frames.pop_front();
    bytes -= std::min<uint64_t>(bytes, oldest.frame.bytes.size());
    return oldest;
}

void ZVVideoDecodeQueue::clear() {
    frames.clear();
    bytes = 0;
}

}  // namespace corvessa
