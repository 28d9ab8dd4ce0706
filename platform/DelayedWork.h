#pragma once
// Work that runs once, later, on a queue (the main queue for the windows), unless cancelled
// first; the timers of the file panel and the like. A scheduler hands the work out: the real
// one over a dispatch queue, a manual one that tests move by hand. The variants taking a target
// hold it weakly and do nothing once it is gone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DispatchQueue.h"

namespace corvessa::platform {

// One scheduled item. Dropping the handle does not cancel it.
class DelayedWork {
public:
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }

private:
    std::atomic<bool> cancelled_{false};
};

class DelayedWorkScheduler {
public:
    virtual ~DelayedWorkScheduler() = default;
    // Runs `work` once after `delay`, unless the handle is cancelled first.
    virtual std::shared_ptr<DelayedWork> schedule(std::chrono::milliseconds delay, std::function<void()> work) = 0;

    // The same for a target held weakly: `work` gets the target while it still exists.
    template <typename Target>
    std::shared_ptr<DelayedWork> schedule(std::chrono::milliseconds delay, const std::shared_ptr<Target>& target,
                                          std::function<void(Target&)> work) {
        std::weak_ptr<Target> weak = target;
        return schedule(delay, [weak, work = std::move(work)] {
            if (auto alive = weak.lock()) work(*alive);
        });
    }
};

// Over a dispatch queue (the main queue for the windows); the queue is held weakly.
class QueueDelayedWorkScheduler : public DelayedWorkScheduler {
public:
    explicit QueueDelayedWorkScheduler(std::shared_ptr<DispatchQueue> queue) : queue_(queue) {}
    using DelayedWorkScheduler::schedule;
    std::shared_ptr<DelayedWork> schedule(std::chrono::milliseconds delay, std::function<void()> work) override;

private:
    std::weak_ptr<DispatchQueue> queue_;
};

// Time moves only when a test advances it; due work runs inside advance, in order of due time.
class ManualDelayedWorkScheduler : public DelayedWorkScheduler {
public:
    using DelayedWorkScheduler::schedule;
    std::shared_ptr<DelayedWork> schedule(std::chrono::milliseconds delay, std::function<void()> work) override;
    // Moves time on, running whatever becomes due (also work scheduled by that work).
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const;
    // Items neither run nor cancelled.
    size_t pending() const;

private:
    struct Item {
        std::chrono::milliseconds due;
        uint64_t order;
        std::function<void()> work;
        std::shared_ptr<DelayedWork> handle;
    };
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    uint64_t nextOrder_ = 0;
    std::vector<Item> items_;
};

}  // namespace corvessa::platform
