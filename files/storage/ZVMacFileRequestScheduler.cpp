#include "files/storage/ZVMacFileRequestScheduler.h"

namespace corvessa {

std::shared_ptr<ZVMacFileRequestScheduler> ZVMacFileRequestScheduler::create(bool active) {
    return std::shared_ptr<ZVMacFileRequestScheduler>(new ZVMacFileRequestScheduler(active));
}

ZVMacFileRequestScheduler::ZVMacFileRequestScheduler(bool active)
    : stateQueue_(platform::DispatchQueue::serial("com.corvessa.file-request-scheduler-state")),
      workerQueue_(platform::DispatchQueue::concurrent("com.corvessa.file-request-scheduler-workers", 2)),
      deliveryQueue_(platform::DispatchQueue::serial("com.corvessa.file-request-scheduler-delivery")),
      active_(active) {}

bool ZVMacFileRequestScheduler::active() const {
    std::lock_guard<std::mutex> guard(lock_);
    return active_;
}

void ZVMacFileRequestScheduler::activate() {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = true;
}

void ZVMacFileRequestScheduler::reset(bool deactivate) {
    std::lock_guard<std::mutex> guard(lock_);
    ++generation_;  // work of an older generation drops its answer
    if (deactivate) active_ = false;
}

void ZVMacFileRequestScheduler::shutdown() {
    {
        std::lock_guard<std::mutex> lease(deliveryLease_);
        stateQueue_->sync([this] { reset(false); });
    }
    deliveryQueue_->sync([] {});
}

}  // namespace corvessa
