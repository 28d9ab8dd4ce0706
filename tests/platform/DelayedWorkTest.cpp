// Delayed work: in order of due time, cancellable, and doing nothing once its target is gone;
// the queue-backed scheduler on a real queue, the manual one moved by hand.
#include "platform/DelayedWork.h"

#include <future>

#include <gtest/gtest.h>

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;

TEST(DelayedWorkTest, ManualSchedulerRunsDueWorkInOrder) {
    ManualDelayedWorkScheduler scheduler;
    std::vector<std::string> ran;
    scheduler.schedule(300ms, [&] { ran.push_back("300"); });
    auto cancelled = scheduler.schedule(100ms, [&] { ran.push_back("cancelled"); });
    scheduler.schedule(200ms, [&] {
        ran.push_back("200");
        // Work scheduled by work runs when it is due, within the same advance.
        scheduler.schedule(50ms, [&] { ran.push_back("250"); });
    });
    cancelled->cancel();
    scheduler.advance(199ms);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(scheduler.pending(), 2u);
    scheduler.advance(101ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"200", "250", "300"}));
    EXPECT_EQ(scheduler.now(), 300ms);

    // A target held weakly: gone before the work is due, nothing runs.
    auto target = std::make_shared<int>(0);
    scheduler.schedule<int>(10ms, target, [](int& value) { value = 1; });
    scheduler.schedule<int>(10ms, target, [](int& value) { value += 10; });
    scheduler.advance(10ms);
    EXPECT_EQ(*target, 11);
    scheduler.schedule<int>(10ms, target, [&](int&) { ran.push_back("late"); });
    target.reset();
    scheduler.advance(10ms);
    EXPECT_EQ(ran.size(), 3u);
}

TEST(DelayedWorkTest, QueueSchedulerRunsOnTheQueueUnlessCancelled) {
    auto queue = DispatchQueue::serial("delayed-work-test");
    QueueDelayedWorkScheduler scheduler(queue);
    std::promise<bool> onQueue;
    std::atomic<bool> cancelledRan{false};
    auto cancelled = scheduler.schedule(20ms, [&] { cancelledRan = true; });
    cancelled->cancel();
    scheduler.schedule(50ms, [&] { onQueue.set_value(queue->isCurrent()); });
    auto result = onQueue.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(cancelledRan);
    queue->shutdown();
}

}  // namespace
}  // namespace corvessa::platform
