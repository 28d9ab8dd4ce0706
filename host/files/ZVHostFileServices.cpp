#include "host/files/ZVHostFileServices.h"

namespace corvessa {

std::shared_ptr<ZVMacFileBridge> ZVHostFileServices::fileBridge() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!fileBridge_) fileBridge_ = ZVMacFileBridge::create(ZVMacFileRole::host);
    return fileBridge_;
}

std::shared_ptr<ZVHostFileServices::RequestScheduler> ZVHostFileServices::requestScheduler() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!scheduler_) {
        scheduler_ = RequestScheduler::create(ZVMacFileRequestSchedulerSettings::hostDispatcher(),
                                              scheduledFileResponseCost,
                                              [](const ZVBytes&, const ZVMacScheduledFileResponse&) { return false; });
    }
    return scheduler_;
}

std::shared_ptr<ZVMacFileBridge> ZVHostFileServices::existingFileBridge() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fileBridge_;
}

}  // namespace corvessa
