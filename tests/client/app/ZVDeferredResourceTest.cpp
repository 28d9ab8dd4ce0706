#include "client/app/ZVDeferredResource.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace corvessa {
namespace {

using namespace std::chrono_literals;

struct Player {
    int id = 0;
};

// Counts disposals and lets a test hold creation or the ready step until it releases them.
struct Probe {
    std::atomic<int> created{0};
    std::atomic<int> disposed{0};
    std::promise<void> releaseCreate;
    std::shared_future<void> createGate = releaseCreate.get_future().share();
    std::promise<void> createEntered;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(ZVDeferredResourceTest, CreatesInBackgroundUsesAndDisposesOnce) {
    auto resource = ZVDeferredResource<Player>::make("test-deferred");
    Probe probe;
    EXPECT_FALSE(resource->withValue([](Player&) { FAIL(); }));
    resource->start([&] { ++probe.created; return std::make_shared<Player>(Player{7}); },
                    [&](const std::shared_ptr<Player>&) { ++probe.disposed; }, nullptr);
    ASSERT_TRUE(waitFor([&] { return resource->hasValue(); }));
    int seen = 0;
    EXPECT_TRUE(resource->withValue([&](Player& p) { seen = p.id; }));
    EXPECT_EQ(seen, 7);
    // A second start while ready is ignored.
    resource->start([&] { ++probe.created; return std::make_shared<Player>(); }, nullptr, nullptr);
    resource->stop();
    resource->stop();
    EXPECT_EQ(probe.created.load(), 1);
    EXPECT_EQ(probe.disposed.load(), 1);
    EXPECT_FALSE(resource->withValue([](Player&) { FAIL(); }));
    resource->start([&] { ++probe.created; return std::make_shared<Player>(); }, nullptr, nullptr);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.created.load(), 1);
}

TEST(ZVDeferredResourceTest, StopWhileCreatingDisposesTheLateValueOnce) {
    auto resource = ZVDeferredResource<Player>::make("test-deferred");
    Probe probe;
    auto entered = probe.createEntered.get_future();
    resource->start(
        [&] {
            probe.createEntered.set_value();
            probe.createGate.wait();
            ++probe.created;
            return std::make_shared<Player>();
        },
        [&](const std::shared_ptr<Player>&) { ++probe.disposed; }, [](const std::shared_ptr<Player>&) { FAIL(); });
    entered.wait();
    resource->stop();
    EXPECT_EQ(probe.disposed.load(), 0);
    probe.releaseCreate.set_value();
    ASSERT_TRUE(waitFor([&] { return probe.disposed.load() == 1; }));
    EXPECT_FALSE(resource->hasValue());
}

TEST(ZVDeferredResourceTest, StopWaitsForRunningUseAndReadyStep) {
    auto resource = ZVDeferredResource<Player>::make("test-deferred");
    std::atomic<bool> readyDone{false};
    std::atomic<bool> disposedAfterReady{false};
    std::promise<void> readyEntered;
    resource->start([] { return std::make_shared<Player>(); },
                    [&](const std::shared_ptr<Player>&) { disposedAfterReady = readyDone.load(); },
                    [&](const std::shared_ptr<Player>&) {
                        readyEntered.set_value();
                        std::this_thread::sleep_for(50ms);
                        readyDone = true;
                    });
    readyEntered.get_future().wait();
    resource->stop();
    EXPECT_TRUE(disposedAfterReady.load());

    auto second = ZVDeferredResource<Player>::make("test-deferred");
    std::atomic<bool> useDone{false};
    std::atomic<bool> disposedAfterUse{false};
    second->start([] { return std::make_shared<Player>(); },
                  [&](const std::shared_ptr<Player>&) { disposedAfterUse = useDone.load(); }, nullptr);
    ASSERT_TRUE(waitFor([&] { return second->hasValue(); }));
    std::promise<void> useEntered;
    std::thread user([&] {
        second->withValue([&](Player&) {
            useEntered.set_value();
            std::this_thread::sleep_for(50ms);
            useDone = true;
        });
    });
    useEntered.get_future().wait();
    second->stop();
    user.join();
    EXPECT_TRUE(disposedAfterUse.load());
}

TEST(ZVDeferredResourceTest, ValueCreatedAfterTheResourceIsGoneIsDisposed) {
    Probe probe;
    auto entered = probe.createEntered.get_future();
    {
        auto resource = ZVDeferredResource<Player>::make("test-deferred");
        resource->start(
            [&] {
                probe.createEntered.set_value();
                probe.createGate.wait();
                return std::make_shared<Player>();
            },
            [&](const std::shared_ptr<Player>&) { ++probe.disposed; }, nullptr);
        entered.wait();
        std::thread release([&] {
            std::this_thread::sleep_for(20ms);
            probe.releaseCreate.set_value();
        });
        resource.reset();  // waits for the running creation, which finds the resource gone
        release.join();
    }
    EXPECT_EQ(probe.disposed.load(), 1);
}

}  // namespace
}  // namespace corvessa
