#include "common/ZVBufferPool.h"

#include <utility>

namespace corvessa {

ZVBufferPool::ZVBufferPool(size_t maximumBuffers, uint64_t maximumBytes)
    : maximumBuffers_(maximumBuffers), maximumBytes_(maximumBytes) {}

ZVBufferPool& ZVBufferPool::shared() {
    // 16 MiB: the 32 ranges of a drag in flight (7.5 MiB) with the receiving side's copies, or
    // a few 1 MiB messages. Never destroyed: buffers are given back from threads that may
    // outlive static destruction.
    static auto* pool = new ZVBufferPool(64, uint64_t(16) << 20);
    return *pool;
}

ZVBytes ZVBufferPool::take(size_t size) {
    ZVBytes buffer;
    if (size >= minimumBytes) {
        std::lock_guard<std::mutex> guard(lock_);
        // The buffer given back last that holds size: it is the likeliest to be in the cache.
        for (size_t i = kept_.size(); i-- > 0;) {
            if (kept_[i].size() < size) continue;
            buffer = std::move(kept_[i]);
            kept_.erase(kept_.begin() + std::ptrdiff_t(i));
            keptBytes_ -= buffer.size();
            break;
        }
    }
    // Shrinking writes nothing; only a fresh buffer is zeroed.
    buffer.resize(size);
    return buffer;
}

void ZVBufferPool::give(ZVBytes&& buffer) {
    ZVBytes taken = std::move(buffer);
    buffer.clear();
    // The whole allocation is kept as its size, so that a later take shrinks it and writes nothing.
    if (taken.capacity() < minimumBytes) return;
    if (taken.size() < taken.capacity()) taken.resize(taken.capacity());
    std::lock_guard<std::mutex> guard(lock_);
    if (kept_.size() >= maximumBuffers_ || keptBytes_ + taken.size() > maximumBytes_) return;
    keptBytes_ += taken.size();
    kept_.push_back(std::move(taken));
}

size_t ZVBufferPool::keptBuffers() {
    std::lock_guard<std::mutex> guard(lock_);
    return kept_.size();
}

uint64_t ZVBufferPool::keptBytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return keptBytes_;
}

}  // namespace corvessa
