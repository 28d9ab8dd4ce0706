#include "files/storage/MacFileTransferExecutor.h"

namespace corvessa {

std::shared_ptr<MacFileTransferExecutor> MacFileTransferExecutor::create(unsigned workers, size_t itemLimit) {
    return std::shared_ptr<MacFileTransferExecutor>(new MacFileTransferExecutor(workers, itemLimit));
}

MacFileTransferExecutor::MacFileTransferExecutor(unsigned workers, size_t itemLimit)
    : itemLimit_(itemLimit),
      queue_(platform::DispatchQueue::concurrent("com.corvessa.file-transfer", workers)),
      completionQueue_(platform::DispatchQueue::serial("com.corvessa.file-transfer-end")) {}

bool MacFileTransferExecutor::submit(Work work) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!active_ || shuttingDown_ || pending_ >= itemLimit_) return false;
        ++pending_;
    }
    std::weak_ptr<MacFileTransferExecutor> weak = weak_from_this();
    queue_->async([weak, work = std::move(work)] {
        auto self = weak.lock();
        if (!self) return;
        work();
        self->finishOne();
    });
    return true;
}

bool MacFileTransferExecutor::active() const {
    std::lock_guard<std::mutex> guard(lock_);
    return active_;
}

void MacFileTransferExecutor::activate() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!shuttingDown_) active_ = true;
}

void MacFileTransferExecutor::deactivate() {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = false;
}

size_t MacFileTransferExecutor::pendingCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_;
}

void MacFileTransferExecutor::finishOne() {
    std::unique_lock<std::mutex> lock(lock_);
    if (pending_ > 0) --pending_;
    maybeFinishShutdown(lock);
}

void MacFileTransferExecutor::shutdown(Work barrier, Work completion) {
    std::unique_lock<std::mutex> lock(lock_);
    if (shuttingDown_) return;
    shuttingDown_ = true;
    active_ = false;
    barrier_ = std::move(barrier);
    completion_ = std::move(completion);
    maybeFinishShutdown(lock);
}

void MacFileTransferExecutor::maybeFinishShutdown(std::unique_lock<std::mutex>& lock) {
    if (!shuttingDown_ || shutdownFinished_ || pending_ != 0) return;
    shutdownFinished_ = true;
    Work barrier = std::move(barrier_);
    Work completion = std::move(completion_);
    lock.unlock();
    // The barrier and the completion run off the caller's thread, in this order.
    completionQueue_->async([barrier = std::move(barrier), completion = std::move(completion)] {
        if (barrier) barrier();
        if (completion) completion();
    });
}

}  // namespace corvessa
