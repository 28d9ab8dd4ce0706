// Media pressure control: the controller's decisions from readings, and the endpoint that feeds
// it from a real channel.
#include <gtest/gtest.h>

#include "peerlink/ZVMediaPressureEndpoint.h"
#include "support/FakeClock.h"

using namespace corvessa;
using namespace corvessa::reliabledata;
using corvessa::testing::FakeClock;

namespace {

using Reason = ZVMediaPressureReason;

ZVMediaPressureReading healthy(uint64_t now) {
    ZVMediaPressureReading reading;
    reading.now = now;
    reading.mediaActive = true;
    reading.bulkActive = true;
    reading.rttMilliseconds = 20;
    reading.baseMilliseconds = 20;
    reading.acknowledgedDelta = 100;
    reading.reliableQueueDepth = 1;
    return reading;
}

ZVMediaPressureDecision decision(int window, bool paused, Reason reason, uint64_t rate = 0) {
    return ZVMediaPressureDecision{window, paused, true, reason, rate};
}

}  // namespace

TEST(MediaPressureController, ClassifiesOneReading) {
    struct Case {
        const char* name;
        std::function<void(ZVMediaPressureReading&)> change;
        Reason severe;    // the reason of a first evaluation with this pressure
        bool halvesWindow;  // moderate only: two evaluations halve the window
    };
    const Case cases[] = {
        {"heartbeat 1000 ms", [](auto& r) { r.heartbeatAgeMilliseconds = 1000; }, Reason::heartbeat, false},
        {"heartbeat 999 ms is fine", [](auto& r) { r.heartbeatAgeMilliseconds = 999; }, Reason::automatic, false},
        {"severe stall", [](auto& r) { r.stallAgeMilliseconds = 20 + 32 + 100; r.jitterMilliseconds = 8; }, Reason::input, false},
        {"moderate stall", [](auto& r) { r.stallAgeMilliseconds = 20 + 16 + 50; r.jitterMilliseconds = 8; }, Reason::input, true},
        {"audio underrun", [](auto& r) { r.audioUnderrunDelta = 1; }, Reason::media, false},
        {"decoder backlog 3", [](auto& r) { r.mediaQueue = 3; }, Reason::media, false},
        {"network queue 3", [](auto& r) { r.networkQueue = 3; }, Reason::media, false},
        {"audio 80 ms queued", [](auto& r) { r.audioQueuedMilliseconds = 80; }, Reason::media, false},
        {"decoder backlog 1", [](auto& r) { r.mediaQueue = 1; }, Reason::media, true},
        {"audio 50 ms queued", [](auto& r) { r.audioQueuedMilliseconds = 50; }, Reason::media, true},
        {"audio 49 ms queued is fine", [](auto& r) { r.audioQueuedMilliseconds = 49; }, Reason::automatic, false},
        {"loss 10 %", [](auto& r) { r.acknowledgedDelta = 90; r.retriedDelta = 10; }, Reason::loss, false},
        {"loss 3 %", [](auto& r) { r.acknowledgedDelta = 97; r.retransmittedDelta = 3; }, Reason::loss, true},
        {"loss 2 % is fine", [](auto& r) { r.acknowledgedDelta = 98; r.retriedDelta = 2; }, Reason::automatic, false},
        // base 20, jitter 5: severe limit 100, moderate limit 15
        {"excess 100 ms", [](auto& r) { r.jitterMilliseconds = 5; r.rttMilliseconds = 120; }, Reason::rtt, false},
        {"excess 16 ms", [](auto& r) { r.jitterMilliseconds = 5; r.rttMilliseconds = 36; }, Reason::rtt, true},
        {"excess 15 ms is fine", [](auto& r) { r.jitterMilliseconds = 5; r.rttMilliseconds = 35; }, Reason::automatic, false},
        // base 80, jitter 60: severe limit 200, moderate limit 100
        {"wide limits, excess 199", [](auto& r) { r.baseMilliseconds = 80; r.jitterMilliseconds = 60; r.rttMilliseconds = 279; }, Reason::rtt, true},
        {"wide limits, excess 100", [](auto& r) { r.baseMilliseconds = 80; r.jitterMilliseconds = 60; r.rttMilliseconds = 180; }, Reason::automatic, false},
        // base 30, no jitter: severe limit 100, moderate limit 15
        {"base 30, excess 100", [](auto& r) { r.baseMilliseconds = 30; r.rttMilliseconds = 130; }, Reason::rtt, false},
        {"base 30, excess 16", [](auto& r) { r.baseMilliseconds = 30; r.rttMilliseconds = 46; }, Reason::rtt, true},
        // The sender's own backlog, however deep and old, says nothing about the path.
        {"own backlog: 64 queued, oldest 10 s", [](auto& r) { r.reliableQueueDepth = 64; r.oldestReliableItemMilliseconds = 10000; }, Reason::automatic, false},
        {"own backlog: 32 queued, oldest 80 ms", [](auto& r) { r.reliableQueueDepth = 32; r.oldestReliableItemMilliseconds = 80; }, Reason::automatic, false},
    };
    for (const auto& c : cases) {
        ZVMediaPressureController controller;
        auto reading = healthy(1000);
        c.change(reading);
        auto first = controller.evaluate(reading);
        EXPECT_EQ(first.reason, c.severe) << c.name;
        EXPECT_FALSE(first.paused) << c.name;
        reading.now += 100;
        auto second = controller.evaluate(reading);
        EXPECT_EQ(second.fragmentWindow, c.halvesWindow ? 128 : 256) << c.name;
        reading.now += 100;
        auto third = controller.evaluate(reading);
        bool severe = c.severe != Reason::automatic && !c.halvesWindow;
        EXPECT_EQ(third.paused, severe) << c.name;  // three severe evaluations pause
    }
}

TEST(MediaPressureController, SeverePressureHasToLastThreeEvaluations) {
    ZVMediaPressureController controller;
    auto severe = healthy(1000);
    severe.mediaQueue = 3;
    EXPECT_EQ(controller.evaluate(severe), decision(256, false, Reason::media));
    severe.now = 1100;
    EXPECT_EQ(controller.evaluate(severe), decision(256, false, Reason::media));
    EXPECT_EQ(controller.evaluate(healthy(1200)), decision(256, false, Reason::automatic));
    severe.now = 1300;
    EXPECT_FALSE(controller.evaluate(severe).paused);
}

TEST(MediaPressureController, ModeratePressureHalvesThenPausesAtTheMinimum) {
    ZVMediaPressureController controller;
    auto moderate = healthy(1000);
    moderate.mediaQueue = 1;
    std::vector<int> windows;
    for (int i = 0; i < 12; ++i) {
        moderate.now = 1000 + uint64_t(i) * 100;
        windows.push_back(controller.evaluate(moderate).fragmentWindow);
    }
    EXPECT_EQ(windows, (std::vector<int>{256, 128, 128, 64, 64, 32, 32, 16, 16, 8, 8, 8}));
    // The window reached 8 at 1900 ms; the pause follows once 1000 ms have passed since.
    for (uint64_t t = 2200; t < 2900; t += 100) {
        moderate.now = t;
        EXPECT_FALSE(controller.evaluate(moderate).paused) << t;
    }
    moderate.now = 2900;
    EXPECT_EQ(controller.evaluate(moderate), decision(8, true, Reason::media));
}

TEST(MediaPressureController, AWindowHalvedByTheRoundTripGrowsBackBehindADeepOwnBacklog) {
    // A large copy keeps its own queue full throughout: 34 messages, the oldest queued 4 s ago.
    ZVMediaPressureController controller;
    auto reading = healthy(1000);
    reading.reliableQueueDepth = 34;
    reading.oldestReliableItemMilliseconds = 4000;
    reading.rttMilliseconds = 40;  // 20 ms over the floor: moderate
    std::vector<int> windows;
    for (int i = 0; i < 4; ++i) {
        reading.now += 100;
        windows.push_back(controller.evaluate(reading).fragmentWindow);
    }
    reading.rttMilliseconds = 21;  // the path recovered; the backlog did not
    for (int i = 0; i < 9; ++i) {
        reading.now += 100;
        auto decided = controller.evaluate(reading);
        EXPECT_EQ(decided.reason, Reason::automatic) << i;
        windows.push_back(decided.fragmentWindow);
    }
    EXPECT_EQ(windows, (std::vector<int>{256, 128, 128, 64, 64, 64, 128, 128, 128, 256, 256, 256, 256}));
}

TEST(MediaPressureController, PauseTricklesAfterASecondAndRecoversAfterFiveHealthyEvaluations) {
    ZVMediaPressureController controller;
    auto severe = healthy(1000);
    severe.audioUnderrunDelta = 1;
    for (uint64_t t : {1000, 1100, 1200}) {
        severe.now = t;
        controller.evaluate(severe);
    }
    ASSERT_TRUE(controller.paused());
    severe.now = 2199;
    EXPECT_EQ(controller.evaluate(severe), decision(256, true, Reason::media));
    severe.now = 2200;
    // No measured rate: 65536 bytes per second, a window of 1 raised to 8.
    EXPECT_EQ(controller.evaluate(severe), decision(8, false, Reason::media, 65536));

    severe.measuredBulkBytesPerSecond = 2000000;
    EXPECT_EQ(controller.evaluate(severe), decision(8, false, Reason::media, 125000));
    auto heartbeat = severe;
    heartbeat.heartbeatAgeMilliseconds = 5000;
    EXPECT_EQ(controller.evaluate(heartbeat), decision(256, true, Reason::heartbeat));

    // Healthy evaluations while paused still trickle (reason automatic) until the fifth.
    auto fine = healthy(2300);
    fine.measuredBulkBytesPerSecond = 2000000;
    for (int i = 0; i < 4; ++i) {
        fine.now += 100;
        EXPECT_EQ(controller.evaluate(fine), decision(8, false, Reason::automatic, 125000)) << i;
    }
    fine.now += 100;
    EXPECT_EQ(controller.evaluate(fine), decision(8, false, Reason::automatic));
    EXPECT_FALSE(controller.paused());
    // Every third healthy evaluation doubles the window, back to the full 256.
    std::vector<int> windows;
    for (int i = 0; i < 16; ++i) {
        fine.now += 100;
        windows.push_back(controller.evaluate(fine).fragmentWindow);
    }
    EXPECT_EQ(windows, (std::vector<int>{8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64, 128, 128, 128, 256, 256}));
}

TEST(MediaPressureController, TrickleRates) {
    struct Case {
        uint64_t measured;
        bool pressure;  // loss above 2 %
        uint64_t rate;
        int window;
    };
    const Case cases[] = {
        {0, true, 65536, 8},          {0, false, 65536, 8},          {10, true, 1, 8},
        {10, false, 65536, 8},        {2000000, true, 65536, 8},     {2000000, false, 125000, 8},
        {1000000, false, 65536, 8},   {1048576, false, 65536, 8},    {800000000, false, 50000000, 256},
        {4000000000, false, 78125000, 256}, {40000000, false, 2500000, 23},
    };
    for (const auto& c : cases) {
        ZVMediaPressureController controller;
        auto reading = healthy(1000);
        reading.heartbeatAgeMilliseconds = 0;
        reading.audioUnderrunDelta = 1;
        for (uint64_t t : {1000, 1100, 1200}) {
            reading.now = t;
            controller.evaluate(reading);
        }
        reading.now = 2300;
        reading.measuredBulkBytesPerSecond = c.measured;
        if (c.pressure) {
            reading.acknowledgedDelta = 95;
            reading.retriedDelta = 5;
        }
        auto result = controller.evaluate(reading);
        EXPECT_EQ(result.bytesPerSecond, c.rate) << c.measured << " " << c.pressure;
        EXPECT_EQ(result.fragmentWindow, c.window) << c.measured << " " << c.pressure;
    }
}

TEST(MediaPressureController, AnEmptyBulkQueueResetsEverything) {
    ZVMediaPressureController controller;
    auto severe = healthy(1000);
    severe.mediaQueue = 3;
    for (uint64_t t : {1000, 1100, 1200}) {
        severe.now = t;
        controller.evaluate(severe);
    }
    ASSERT_TRUE(controller.paused());
    severe.bulkActive = false;
    EXPECT_EQ(controller.evaluate(severe), decision(256, false, Reason::automatic));
    EXPECT_FALSE(controller.paused());
}

namespace {

struct EndpointTest : ::testing::Test {
    FakeClock clock{50000};
    std::shared_ptr<ZVReliableDataChannel> channel =
        std::make_shared<ZVReliableDataChannel>(controllerChannel, 65536, std::nullopt, clock.fn());
    ZVMediaPressureEndpoint endpoint{ZVMediaPressureEndpoint::Role::client, channel};
    std::vector<ZVBytes> fragments;

    ZVReliableDataChannel::SendOperation sendOp() {
        return [this](uint8_t, ZVByteView payload) {
            fragments.emplace_back(payload.begin(), payload.end());
            return true;
        };
    }
    ZVMediaPressureSample sample() {
        ZVMediaPressureSample s;
        s.now = clock.now();
        s.mediaActive = true;
        s.pingRTTMilliseconds = 30;
        return s;
    }
};

TEST_F(EndpointTest, AppliesDecisionsToTheChannelAndResetsThem) {
    auto idle = endpoint.update(sample());
    EXPECT_EQ(idle.reliableQueueDepth, 0u);
    EXPECT_EQ(idle.decision, decision(256, false, Reason::automatic));
    EXPECT_EQ(idle.rttMilliseconds, 30);  // from the ping: the channel has no samples
    EXPECT_EQ(idle.baseMilliseconds, 30);
    EXPECT_EQ(channel->retryTimeoutMilliseconds(), 200u);  // the ping became the channel's hint

    ASSERT_TRUE(channel->send(fileTag, {{ZVBytes(1048576, 1), ZVReliablePriority::bulk}}));
    auto s = sample();
    s.mediaQueue = 3;
    for (int i = 0; i < 3; ++i) {
        clock.advance(100);
        s.now = clock.now();
        endpoint.update(s);
    }
    auto settings = channel->bulkSettings();
    EXPECT_TRUE(settings.paused);
    EXPECT_TRUE(settings.mediaActive);
    EXPECT_EQ(settings.reason, "media");
    channel->pump(sendOp());
    EXPECT_TRUE(fragments.empty());
    EXPECT_EQ(ZVReliableDataChannel::qosEventLine(settings.fragmentWindow, settings.mediaActive, settings.paused,
                                                  settings.reason, channel->statistics().queuedBytes),
              R"({"type":"reliable-data-qos","queuedBytes":1048576,"fragmentWindow":256,"mediaActive":true,"paused":true,"reason":"media"})");

    endpoint.reset();
    settings = channel->bulkSettings();
    EXPECT_FALSE(settings.paused);
    EXPECT_FALSE(settings.mediaActive);
    EXPECT_EQ(settings.reason, "automatic");
    channel->pump(sendOp());
    EXPECT_EQ(fragments.size(), ZVReliableDataChannel::bulkFragmentsInFlightLimit);
}

TEST_F(EndpointTest, CountsRetransmissionsAndUnderrunsAsDeltas) {
    ASSERT_TRUE(channel->send(fileTag, {{ZVBytes(64 * 1129, 1), ZVReliablePriority::bulk}}));
    channel->pump(sendOp());
    clock.advance(2000);
    channel->pump(sendOp());  // every fragment repeated once
    auto s = sample();
    s.now = clock.now();
    s.audioUnderruns = 7;
    auto first = endpoint.update(s);
    EXPECT_EQ(first.retriedDelta, 64u);
    EXPECT_EQ(first.retransmittedDelta, 64u);
    EXPECT_EQ(first.audioUnderrunDelta, 7u);
    EXPECT_EQ(first.decision.reason, Reason::media);  // the underruns come first
    s.audioUnderruns = 9;
    auto second = endpoint.update(s);
    EXPECT_EQ(second.retriedDelta, 0u);
    EXPECT_EQ(second.audioUnderrunDelta, 2u);
    s.audioUnderruns = 1;  // the player restarted its count
    EXPECT_EQ(endpoint.update(s).audioUnderrunDelta, 1u);
}

TEST_F(EndpointTest, UsesThePathWhileItsSamplesAreFresh) {
    ASSERT_TRUE(channel->send(fileTag, {{ZVBytes(40 * 1129, 1), ZVReliablePriority::bulk}}));
    channel->pump(sendOp());
    clock.advance(12);
    channel->receiveAcknowledgement(encodeAcknowledgement({1, 10, 0, controllerChannel}));
    auto s = sample();
    s.now = clock.now();
    auto fresh = endpoint.update(s);
    EXPECT_EQ(fresh.rttMilliseconds, 12);
    EXPECT_EQ(fresh.baseMilliseconds, 12);
    EXPECT_EQ(fresh.jitterMilliseconds, 8);

    clock.advance(2001);  // the path's last sample is too old now: back to the pings
    s.now = clock.now();
    s.pingRTTMilliseconds = 45;
    auto stale = endpoint.update(s);
    EXPECT_EQ(stale.rttMilliseconds, 45);
    EXPECT_EQ(stale.baseMilliseconds, 45);
    EXPECT_EQ(stale.jitterMilliseconds, 0);
    clock.advance(100);
    s.now = clock.now();
    s.pingRTTMilliseconds = 0;  // no ping: the channel's smoothed time
    EXPECT_EQ(endpoint.update(s).rttMilliseconds, 12);
}

}  // namespace
