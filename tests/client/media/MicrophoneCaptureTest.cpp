// The controller's microphone capture with a backend the test drives, and the bounded sender
// between the capture thread and the network.
#include "client/media/ZVMicrophoneBlockSender.h"
#include "client/media/ZVMicrophoneCapture.h"

#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "platform/OSStatusError.h"

namespace corvessa {
namespace {

struct FakeBackend : ZVMicrophoneCaptureBackend {
    std::vector<std::string> starts;
    int stops = 0;
    std::optional<int32_t> failure;
    SampleCallback callback;
    void start(const std::string& uid, SampleCallback onSamples) override {
        if (failure) throw platform::OSStatusError(*failure);
        starts.push_back(uid);
        callback = std::move(onSamples);
    }
    void stop() override {
        ++stops;
        callback = nullptr;
    }
};

ZVMicrophoneDeviceCatalog catalog(std::optional<uint32_t> defaultID) {
    return {{{3, "desk", "Desk"}, {4, "usb", "USB"}}, defaultID};
}

struct Recorded {
    std::vector<ZVMicrophoneCaptureState> states;
    std::vector<ZVMicrophoneBlock> blocks;
};

std::shared_ptr<ZVMicrophoneCapture> makeCapture(const std::shared_ptr<FakeBackend>& backend, Recorded& recorded,
                                                 std::optional<uint32_t> defaultID = 4) {
    auto capture = ZVMicrophoneCapture::create(catalog(defaultID), backend);
    capture->onState = [&recorded](ZVMicrophoneCaptureState state) { recorded.states.push_back(state); };
    capture->onBlock = [&recorded](const ZVMicrophoneBlock& block) { recorded.blocks.push_back(block); };
    return capture;
}

TEST(MicrophoneCapture, SelectionsStartTheRightDeviceOrReportWhyNot) {
    using State = ZVMicrophoneCaptureState;
    struct Case {
        int64_t selection;
        std::optional<uint32_t> defaultID;
        std::optional<int32_t> failure;
        std::vector<std::string> starts;
        State state;
    };
    const Case cases[] = {
        {1, 4, std::nullopt, {"usb"}, State::capturing},
        {1, std::nullopt, std::nullopt, {}, State::unavailable},
        {1, 9, std::nullopt, {}, State::unavailable},  // a default without usable input channels
        {2, 4, std::nullopt, {"desk"}, State::capturing},
        {3, 4, std::nullopt, {"usb"}, State::capturing},
        {4, 4, std::nullopt, {}, State::unavailable},  // device count + 2
        {2, 4, 2, {}, State::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        auto backend = std::make_shared<FakeBackend>();
        backend->failure = c.failure;
        Recorded recorded;
        auto capture = makeCapture(backend, recorded, c.defaultID);
        capture->start(c.selection);
        EXPECT_EQ(backend->starts, c.starts);
        EXPECT_EQ(recorded.states, std::vector<State>{c.state});
        EXPECT_EQ(capture->counters().active, c.state == State::capturing);
    }
    for (auto name : {"disabled", "requesting", "denied", "unavailable", "capturing", "failed"}) {
        auto state = microphoneCaptureStateFromName(name);
        ASSERT_TRUE(state);
        EXPECT_EQ(microphoneCaptureStateName(*state), name);
    }
    EXPECT_FALSE(microphoneCaptureStateFromName("Disabled"));
}

TEST(MicrophoneCapture, SamplesBecomeBlocksOnlyWhileActive) {
    auto backend = std::make_shared<FakeBackend>();
    Recorded recorded;
    auto capture = makeCapture(backend, recorded);
    ZVMicrophoneSampleChunk tenMilliseconds{std::vector<float>(480, 0.5f), 48000, 1};
    capture->handleSamples(tenMilliseconds);  // before any start
    EXPECT_TRUE(recorded.blocks.empty());

    capture->start(2);
    ASSERT_TRUE(backend->callback);
    auto callback = backend->callback;
    callback({std::vector<float>(300, 0.5f), 48000, 1});
    callback({std::vector<float>(660, 0.5f), 48000, 1});
    ASSERT_EQ(recorded.blocks.size(), 2u);
    EXPECT_EQ(recorded.blocks[0], ZVMicrophoneBlock(480, 16384));
    EXPECT_EQ(capture->counters().blocks, 2u);

    // Stopping stops the backend, forgets the counters and half a block; a late chunk is dropped.
    capture->stop(true);
    EXPECT_EQ(backend->stops, 1);
    EXPECT_EQ(recorded.states.back(), ZVMicrophoneCaptureState::disabled);
    EXPECT_EQ(capture->counters().blocks, 0u);
    callback(tenMilliseconds);
    EXPECT_EQ(recorded.blocks.size(), 2u);
    capture->start(2);
    backend->callback({std::vector<float>(180, 0.5f), 48000, 1});
    EXPECT_EQ(recorded.blocks.size(), 2u);  // nothing of the first start is pending any more

    // A stop without a report says nothing; an inactive capture does not touch the backend.
    capture->stop(false);
    size_t states = recorded.states.size();
    capture->stop(false);
    EXPECT_EQ(recorded.states.size(), states);
    EXPECT_EQ(backend->stops, 2);

    // The backend holds the capture weakly: once it is gone, samples go nowhere.
    capture->start(2);
    auto late = backend->callback;
    capture.reset();
    late(tenMilliseconds);
    EXPECT_EQ(recorded.blocks.size(), 2u);
}

// A send operation the test holds back until it lets go.
struct HeldSend {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
    std::vector<int16_t> order;

    bool send(const ZVMicrophoneBlock& block) {
        std::unique_lock<std::mutex> guard(lock);
        ++entered;
        order.push_back(block[0]);
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
        return block[0] % 2 == 0;  // odd blocks fail
    }
    void waitEntered(int count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return entered >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

TEST(MicrophoneBlockSender, BoundedQueueDropsTheOldestWhileTheNetworkStalls) {
    HeldSend held;
    auto sender = ZVMicrophoneBlockSender::create(12, [&](const ZVMicrophoneBlock& block) { return held.send(block); });
    sender->enqueue(ZVMicrophoneBlock(479, 7));  // neither queued nor counted
    sender->enqueue(ZVMicrophoneBlock(480, 0));
    held.waitEntered(1);
    for (int16_t i = 1; i <= 15; ++i) sender->enqueue(ZVMicrophoneBlock(480, i));
    auto waiting = sender->counters();
    EXPECT_EQ(waiting.pending, 12u);
    EXPECT_EQ(waiting.dropped, 3u);

    held.release();
    held.waitEntered(13);
    sender->stop();  // waits for the send in progress
    auto done = sender->counters();
    // Block 0 was in flight; 1 to 3 were pushed out; 4 to 15 went in order.
    std::vector<int16_t> expected = {0};
    for (int16_t i = 4; i <= 15; ++i) expected.push_back(i);
    EXPECT_EQ(held.order, expected);
    EXPECT_EQ(done.sent, 7u);    // 0, 4, 6, ..., 14
    EXPECT_EQ(done.failed, 6u);  // 5, 7, ..., 15
    EXPECT_EQ(done.pending, 0u);

    sender->enqueue(ZVMicrophoneBlock(480, 2));  // after the stop: ignored
    EXPECT_EQ(sender->counters().pending, 0u);
}

TEST(MicrophoneBlockSender, StopFromInsideTheSendDoesNotWaitForItself) {
    std::shared_ptr<ZVMicrophoneBlockSender> sender;
    std::promise<void> stopped;
    sender = ZVMicrophoneBlockSender::create(4, [&](const ZVMicrophoneBlock&) {
        sender->stop();
        stopped.set_value();
        return true;
    });
    sender->enqueue(ZVMicrophoneBlock(480, 1));
    sender->enqueue(ZVMicrophoneBlock(480, 2));
    EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    sender->stop();
    EXPECT_EQ(sender->counters().sent, 1u);
}

}  // namespace
}  // namespace corvessa
