#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/storage/MacFileTransferExecutor.h"
#include "files/storage/ZVMacFileRequestScheduler.h"

using namespace corvessa;
using namespace std::chrono_literals;

TEST(MacFileTransferExecutor, ShutdownWaitsForRunningWorkThenBarrierThenCompletion) {
    auto executor = MacFileTransferExecutor::create(2, 64);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex lock;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(std::move(what));
    };
    ASSERT_TRUE(executor->submit([&, released] {
        released.wait();
        note("work");
    }));
    std::promise<void> done;
    auto finished = done.get_future();
    executor->shutdown([&] { note("barrier"); }, [&] {
        note("completion");
        done.set_value();
    });
    executor->shutdown([&] { note("second"); }, [&] { note("second"); });  // only the first acts
    EXPECT_FALSE(executor->submit([] {}));
    EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(order, (std::vector<std::string>{"work", "barrier", "completion"}));
}

TEST(MacFileTransferExecutor, ShutdownWithNothingPendingCompletesAtOnce) {
    auto executor = MacFileTransferExecutor::create(2, 1);
    std::promise<void> done;
    executor->shutdown({}, [&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(executor->active());
}

TEST(ZVMacFileRequestScheduler, ShutdownKeepsItsActivationAndDrainsDelivery) {
    auto scheduler = ZVMacFileRequestScheduler::create(true);
    std::atomic<bool> delivered{false};
    scheduler->deliveryQueue()->async([&] {
        std::this_thread::sleep_for(50ms);
        delivered = true;
    });
    scheduler->shutdown();
    EXPECT_TRUE(delivered.load());
    EXPECT_TRUE(scheduler->active());
    scheduler->reset(true);
    EXPECT_FALSE(scheduler->active());
}
