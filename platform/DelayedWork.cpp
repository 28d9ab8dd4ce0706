#include "platform/DelayedWork.h"

#include <algorithm>

namespace corvessa::platform {

std::shared_ptr<DelayedWork> QueueDelayedWorkScheduler::schedule(std::chrono::milliseconds delay,
                                                                 std::function<void()> work) {
    auto handle = std::make_shared<DelayedWork>();
    if (auto queue = queue_.lock()) {
        queue->asyncAfter(delay, [handle, work = std::move(work)] {
            if (!handle->cancelled()) work();
        });
    }
    return handle;
}

std::shared_ptr<DelayedWork> ManualDelayedWorkScheduler::schedule(std::chrono::milliseconds delay,
                                                                  std::function<void()> work) {
    auto handle = std::make_shared<DelayedWork>();
    std::lock_guard<std::mutex> guard(mutex_);
    items_.push_back(Item{now_ + std::max(delay, std::chrono::milliseconds(0)), nextOrder_++, std::move(work), handle});
    return handle;
}

void ManualDelayedWorkScheduler::advance(std::chrono::milliseconds by) {
    std::chrono::milliseconds target;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        target = now_ + by;
    }
    while (true) {
        Item next;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto due = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (due == items_.end() || due->due > target) {
                now_ = target;
                return;
            }
            next = std::move(*due);
            items_.erase(due);
            now_ = next.due;
        }
        // Without the lock: the work may schedule more.
        if (!next.handle->cancelled()) next.work();
    }
}

std::chrono::milliseconds ManualDelayedWorkScheduler::now() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
}

size_t ManualDelayedWorkScheduler::pending() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return size_t(std::count_if(items_.begin(), items_.end(), [](const Item& item) { return !item.handle->cancelled(); }));
}

}  // namespace corvessa::platform
