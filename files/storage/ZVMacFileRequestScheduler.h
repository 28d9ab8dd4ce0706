#pragma once
// The file request scheduler's queues and its delivery lease: browsing requests are served on
// its workers and answered through its delivery queue. Only the lifecycle (activate, reset,
// shutdown) is here; serving arrives with the file services.
#include <memory>
#include <mutex>

#include "platform/DispatchQueue.h"

namespace corvessa {

class ZVMacFileRequestScheduler : public std::enable_shared_from_this<ZVMacFileRequestScheduler> {
public:
    static std::shared_ptr<ZVMacFileRequestScheduler> create(bool active);

    std::mutex& deliveryLease() { return deliveryLease_; }
    const std::shared_ptr<platform::DispatchQueue>& stateQueue() const { return stateQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& workerQueue() const { return workerQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& deliveryQueue() const { return deliveryQueue_; }

    bool active() const;
    void activate();
    // Cancels every request; with deactivate the scheduler takes no new ones until activated.
    void reset(bool deactivate);
    // Under the delivery lease, resets synchronously on the state queue without deactivating;
    // then drains the delivery queue so no answer is in flight afterwards.
    void shutdown();

private:
    explicit ZVMacFileRequestScheduler(bool active);

    std::mutex deliveryLease_;
    std::shared_ptr<platform::DispatchQueue> stateQueue_;
    std::shared_ptr<platform::DispatchQueue> workerQueue_;
    std::shared_ptr<platform::DispatchQueue> deliveryQueue_;
    mutable std::mutex lock_;
    bool active_;
    uint64_t generation_ = 0;
};

}  // namespace corvessa
