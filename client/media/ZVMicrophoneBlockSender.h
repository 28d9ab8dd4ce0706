#pragma once
// A small bounded queue between the capture thread and the network: blocks wait here (the oldest
// dropped beyond capacity, so latency stays bounded while the network stalls) and are sent one at
// a time, in order, on the sender's own queue.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "session/ZVMicrophonePacket.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

class ZVMicrophoneBlockSender : public std::enable_shared_from_this<ZVMicrophoneBlockSender> {
public:
    using Send = std::function<bool(const ZVMicrophoneBlock&)>;

    // capacity 1...64 (clamped).
    static std::shared_ptr<ZVMicrophoneBlockSender> create(size_t capacity, Send send);

    void enqueue(const ZVMicrophoneBlock& block);
    // Stops for good; waits for a send in progress unless called from the sender's queue.
    void stop();

    struct Counters {
        size_t pending = 0;
        uint64_t sent = 0;
        uint64_t dropped = 0;
        uint64_t failed = 0;
    };
    Counters counters() const;

private:
    ZVMicrophoneBlockSender(size_t capacity, Send send);
    void drain();

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const size_t capacity_;
    const Send send_;
    mutable std::mutex lock_;
    std::deque<ZVMicrophoneBlock> pending_;
    bool workerActive_ = false;
    bool running_ = true;
    uint64_t sent_ = 0;
    uint64_t dropped_ = 0;
    uint64_t failed_ = 0;
};

}  // namespace corvessa
