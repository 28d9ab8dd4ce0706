#include "client/media/ZVMicrophoneBlockSender.h"

#include <algorithm>

namespace corvessa {

namespace {

void addSaturating(uint64_t& counter) {
    if (counter != UINT64_MAX) ++counter;
}

}  // namespace

std::shared_ptr<ZVMicrophoneBlockSender> ZVMicrophoneBlockSender::create(size_t capacity, Send send) {
    return std::shared_ptr<ZVMicrophoneBlockSender>(new ZVMicrophoneBlockSender(capacity, std::move(send)));
}

ZVMicrophoneBlockSender::ZVMicrophoneBlockSender(size_t capacity, Send send)
    : queue_(platform::DispatchQueue::serial("com.corvessa.microphone-send")),
      capacity_(std::clamp<size_t>(capacity, 1, 64)),
      send_(std::move(send)) {}

void ZVMicrophoneBlockSender::enqueue(const ZVMicrophoneBlock& block) {
    if (block.size() != kMicrophoneBlockSamples) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!running_) return;
        if (pending_.size() >= capacity_) {
            pending_.pop_front();
            addSaturating(dropped_);
        }
        pending_.push_back(block);
        if (workerActive_) return;
        workerActive_ = true;
    }
    std::weak_ptr<ZVMicrophoneBlockSender> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->drain();
    });
}

void ZVMicrophoneBlockSender::drain() {
    std::unique_lock<std::mutex> guard(lock_);
    while (running_ && !pending_.empty()) {
        ZVMicrophoneBlock block = std::move(pending_.front());
        pending_.pop_front();
        guard.unlock();
        bool sent = send_ && send_(block);
        guard.lock();
        addSaturating(sent ? sent_ : failed_);
    }
    workerActive_ = false;
}

void ZVMicrophoneBlockSender::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        pending_.clear();
    }
    if (!queue_->isCurrent()) queue_->sync([] {});
}

ZVMicrophoneBlockSender::Counters ZVMicrophoneBlockSender::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {pending_.size(), sent_, dropped_, failed_};
}

}  // namespace corvessa
