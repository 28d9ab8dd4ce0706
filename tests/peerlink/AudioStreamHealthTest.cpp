#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/EventLine.h"
#include "peerlink/ZVAudioStreamHealth.h"

using namespace corvessa;

TEST(AudioStreamHealth, ControllerLineReadsAsTheParentExpects) {
    ZVAudioStreamHealth health;
    health.reset();  // generation 2
    for (int i = 0; i < 10; ++i) {
        health.markBoundary(ZVAudioStreamBoundary::receive);
        health.markBoundary(ZVAudioStreamBoundary::decode);
        health.markBoundary(ZVAudioStreamBoundary::queue);
        if (i < 9) health.markBoundary(ZVAudioStreamBoundary::play);
    }
    health.raisePeak(pcm16PeakMagnitude(std::vector<int16_t>{-1200, 800}));
    health.raisePeak(300);  // a quieter block leaves the peak alone

    std::string written;
    setStandardOutputSinkForTesting([&](std::string_view text) { written += text; });
    emitEventLine(ZVAudioStreamHealth::eventLine(health.snapshot()));
    setStandardOutputSinkForTesting(nullptr);
    EXPECT_EQ(written,
              "ZV_EVENT {\"type\":\"audio-health\",\"generation\":2,\"capture\":0,\"encode\":0,\"send\":0,"
              "\"receive\":10,\"decode\":10,\"queue\":10,\"play\":9,\"peakPCM16\":1200}\n");
}

TEST(AudioStreamHealth, GenerationsStartClean) {
    ZVAudioStreamHealth health;
    EXPECT_EQ(ZVAudioStreamHealth::eventLine(health.snapshot()),
              "{\"type\":\"audio-health\",\"generation\":1,\"capture\":0,\"encode\":0,\"send\":0,"
              "\"receive\":0,\"decode\":0,\"queue\":0,\"play\":0,\"peakPCM16\":0}");

    for (int i = 0; i < 3; ++i) health.markBoundary(ZVAudioStreamBoundary::encode);
    health.raisePeak(700);
    auto counted = health.snapshot();
    EXPECT_EQ(counted.counters.size(), 1u);
    EXPECT_EQ(counted.counters[ZVAudioStreamBoundary::encode], 3u);

    for (int i = 0; i < 4; ++i) health.reset();
    auto fifth = health.snapshot();
    EXPECT_EQ(fifth.generation, 5u);
    health.reset();
    auto sixth = health.snapshot();
    EXPECT_EQ(sixth.generation, 6u);
    EXPECT_TRUE(sixth.counters.empty());
    EXPECT_EQ(sixth.peakPCM16, 0);
}

TEST(AudioStreamHealth, PeakMagnitudes) {
    struct Case { std::vector<int16_t> samples; uint16_t peak; };
    for (const auto& c : std::vector<Case>{{{-32768, 100}, 32768}, {{-5, 3}, 5}, {{}, 0}, {{32767}, 32767}}) {
        EXPECT_EQ(pcm16PeakMagnitude(c.samples), c.peak);
    }
}

TEST(AudioStreamHealth, BoundaryNamesRoundTrip) {
    for (auto name : {"capture", "encode", "send", "receive", "decode", "queue", "play"}) {
        auto boundary = audioStreamBoundaryFromName(name);
        ASSERT_TRUE(boundary) << name;
        EXPECT_EQ(audioStreamBoundaryName(*boundary), name);
    }
    EXPECT_FALSE(audioStreamBoundaryFromName("Play"));
    EXPECT_FALSE(audioStreamBoundaryFromName(""));
}

TEST(AudioStreamHealth, CountsFromSeveralQueuesAddUp) {
    ZVAudioStreamHealth health;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) health.markBoundary(ZVAudioStreamBoundary::send);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(health.snapshot().counters[ZVAudioStreamBoundary::send], 4000u);
}
