#include "host/media/ZVDefaultMicrophoneSessionController.h"

#include <algorithm>

namespace corvessa {

namespace {

uint64_t elapsed(uint64_t now, uint64_t since) { return now >= since ? now - since : 0; }

}  // namespace

ZVDefaultMicrophoneSessionController::ZVDefaultMicrophoneSessionController(
    std::shared_ptr<ZVDefaultMicrophoneLeasing> lease)
    : lease_(std::move(lease)) {}

ZVDefaultMicrophoneStatus ZVDefaultMicrophoneSessionController::noteMicrophoneActivity(uint64_t now, bool wanted) {
    std::lock_guard<std::mutex> guard(lock_);
    auto& life = lifecycle_;
    if (!wanted || life.completionPending || life.manualOverrideBlocked) return ZVDefaultMicrophoneStatus::none;
    if (life.active) {
        life.lastActivityMilliseconds = now;
        return ZVDefaultMicrophoneStatus::none;
    }
    if (life.activationPending) return ZVDefaultMicrophoneStatus::none;
    if (life.retryBlocked) {
        if (elapsed(now, life.failedAtMilliseconds) < kRetryMilliseconds) return ZVDefaultMicrophoneStatus::none;
        life.retryBlocked = false;
    }
    life.activationPending = true;
    auto status = lease_->activate();
    bool outstanding = status == ZVDefaultMicrophoneStatus::failed && lease_->hasOutstandingLease();
    life.activationPending = false;
    life.active = outstanding || status == ZVDefaultMicrophoneStatus::active;
    life.lastActivityMilliseconds = now;
    life.retryBlocked = !life.active;
    life.failedAtMilliseconds = life.active ? 0 : now;
    return status;
}

ZVDefaultMicrophoneStatus ZVDefaultMicrophoneSessionController::update(uint64_t now, bool wanted, bool bridgeReady) {
    std::lock_guard<std::mutex> guard(lock_);
    auto& life = lifecycle_;
    bool ours = lease_->isDefaultStillTarget();
    if (!life.active || life.completionPending) return ZVDefaultMicrophoneStatus::none;
    bool due = !(wanted && ours) || !bridgeReady || elapsed(now, life.lastActivityMilliseconds) >= kIdleMilliseconds;
    if (!due) return ZVDefaultMicrophoneStatus::none;
    if (restoreRetryDelay_ != 0 && now < restoreRetryAt_) return ZVDefaultMicrophoneStatus::none;
    life.completionPending = true;
    auto status = lease_->restore();
    if (status == ZVDefaultMicrophoneStatus::failed) {
        life.completionPending = false;
        restoreRetryDelay_ = restoreRetryDelay_ == 0 ? kFirstRestoreRetryMilliseconds
                                                    : std::min(restoreRetryDelay_ * 2, kLongestRestoreRetryMilliseconds);
        restoreRetryAt_ = now + restoreRetryDelay_;
        if (restoreFailureReported_) return ZVDefaultMicrophoneStatus::none;
        restoreFailureReported_ = true;
        return status;
    }
    life = ZVDefaultMicrophoneLifecycle{};
    resetRestoreRetryLocked();
    if (status == ZVDefaultMicrophoneStatus::userOverridden) life.manualOverrideBlocked = true;
    return status;
}

void ZVDefaultMicrophoneSessionController::adoptOutstandingLease(bool reported) {
    std::lock_guard<std::mutex> guard(lock_);
    lifecycle_.active = true;
    lifecycle_.activationPending = false;
    lifecycle_.retryBlocked = false;
    lifecycle_.lastActivityMilliseconds = 0;
    lifecycle_.failedAtMilliseconds = 0;
    restoreFailureReported_ = reported;
}

void ZVDefaultMicrophoneSessionController::clearIfIdle() {
    std::lock_guard<std::mutex> guard(lock_);
    if (lifecycle_.active || lifecycle_.activationPending || lifecycle_.completionPending) return;
    lifecycle_ = ZVDefaultMicrophoneLifecycle{};
    resetRestoreRetryLocked();
}

ZVDefaultMicrophoneLifecycle ZVDefaultMicrophoneSessionController::lifecycle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lifecycle_;
}

void ZVDefaultMicrophoneSessionController::resetRestoreRetryLocked() {
    restoreRetryDelay_ = 0;
    restoreRetryAt_ = 0;
    restoreFailureReported_ = false;
}

}  // namespace corvessa
