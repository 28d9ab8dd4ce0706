#include "platform/SignalSource.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(SignalSourceTest, RunsHandlersOnTheirQueueUntilCancelled) {
    auto queue = DispatchQueue::serial("test-signals");
    std::atomic<int> hits{0};
    std::atomic<bool> onQueue{false};
    auto source = SignalSource::make(SIGUSR1, queue, [&] {
        onQueue = queue->isCurrent();
        ++hits;
    });
    ASSERT_TRUE(source);
    raise(SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return hits.load() == 1; }));
    EXPECT_TRUE(onQueue.load());
    raise(SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return hits.load() == 2; }));
    source->cancel();
    raise(SIGUSR1);  // no source left: dropped, and the process lives on
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hits.load(), 2);
}

}  // namespace
}  // namespace corvessa::platform
