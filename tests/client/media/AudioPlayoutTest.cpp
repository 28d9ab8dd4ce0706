// The controller's audio jitter buffer: its bounds, when it starts and stops playing, how the
// target follows underruns and calm stretches, and the drift correction on each packet.
#include <numeric>

#include <gtest/gtest.h>

#include "client/media/ZVControllerAudioPlayout.h"

namespace corvessa {
namespace {

// A packet of `frames` stereo frames whose left samples count up from `first`.
std::vector<int16_t> packet(int frames, int first = 0) {
    std::vector<int16_t> samples(size_t(2 * frames));
    for (int i = 0; i < frames; ++i) {
        samples[2 * size_t(i)] = int16_t(first + i);
        samples[2 * size_t(i) + 1] = int16_t(-(first + i));
    }
    return samples;
}

void push(ZVControllerAudioPlayout& playout, int frames, int count = 1) {
    auto samples = packet(frames);
    for (int i = 0; i < count; ++i) ASSERT_TRUE(playout.push(samples.data(), frames));
}

void render(ZVControllerAudioPlayout& playout, size_t frames) {
    std::vector<float> left(frames), right(frames);
    playout.pull(left.data(), right.data(), frames);
}

TEST(AudioPlayout, BoundsFromTheBufferSettings) {
    struct Case {
        int64_t minimumMs, maximumMs;
        int minimum, maximum, settled, ceiling, capacity;
    };
    const Case cases[] = {
        {20, 60, 960, 2880, 1920, 2400, 8644},
        {5, 3000, 480, 48000, 24240, 47520, 53764},
        {600, 100, 24000, 24000, 24000, 24000, 29764},
        {600, 800, 24000, 38400, 31200, 37920, 44164},
        {15, 20, 720, 960, 816, 816, 6724},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.minimumMs << ".." << c.maximumMs);
        ZVControllerAudioPlayout playout(c.minimumMs, c.maximumMs);
        EXPECT_EQ(playout.minimumFrames(), c.minimum);
        EXPECT_EQ(playout.maximumFrames(), c.maximum);
        EXPECT_EQ(playout.settledFrames(), c.settled);
        EXPECT_EQ(playout.targetFrames(), c.settled);
        EXPECT_EQ(playout.ceilingFrames(), c.ceiling);
        EXPECT_EQ(playout.capacity(), c.capacity);
    }
}

TEST(AudioPlayout, RefusesPacketsOutsideTheFrameRangeWithoutCounting) {
    ZVControllerAudioPlayout playout(20, 60);
    auto samples = packet(5761);
    EXPECT_FALSE(playout.push(samples.data(), 5761));
    EXPECT_FALSE(playout.push(samples.data(), 0));
    auto stats = playout.stats();
    EXPECT_EQ(stats.queuedMs, 0u);
    EXPECT_EQ(stats.overruns, 0u);
    EXPECT_EQ(playout.queuedFrames(), 0);
    EXPECT_TRUE(playout.push(samples.data(), 5760));
}

TEST(AudioPlayout, PlaysFromTheTargetAndCountsAnUnderrun) {
    ZVControllerAudioPlayout playout(20, 60);
    push(playout, 480, 3);
    EXPECT_FALSE(playout.playing());
    // Nothing plays while buffering: silence, nothing taken.
    render(playout, 512);
    EXPECT_EQ(playout.queuedFrames(), 1440);
    push(playout, 480);
    EXPECT_TRUE(playout.playing());
    EXPECT_EQ(playout.queuedFrames(), 1920);

    render(playout, 1620);
    ASSERT_EQ(playout.queuedFrames(), 300);
    std::vector<float> left(512, 9), right(512, 9);
    playout.pull(left.data(), right.data(), 512);
    auto stats = playout.stats();
    EXPECT_EQ(stats.underruns, 1u);
    EXPECT_EQ(stats.playedFrames, 1920u);
    EXPECT_FALSE(playout.playing());
    // The 300 queued frames play in order (the packets count up 0..479 on the left), then silence.
    EXPECT_FLOAT_EQ(left[0], 180 / 32768.0f);
    EXPECT_FLOAT_EQ(right[0], -180 / 32768.0f);
    EXPECT_FLOAT_EQ(left[299], 479 / 32768.0f);
    for (size_t i = 300; i < 512; ++i) ASSERT_EQ(left[i], 0.0f) << i;
}

TEST(AudioPlayout, MonoOutputMixesBothChannels) {
    ZVControllerAudioPlayout playout(10, 10);
    std::vector<int16_t> samples(960);
    for (size_t i = 0; i < 480; ++i) {
        samples[2 * i] = 1000;
        samples[2 * i + 1] = 3000;
    }
    ASSERT_TRUE(playout.push(samples.data(), 480));
    std::vector<float> mono(100);
    playout.pull(mono.data(), nullptr, 100);
    EXPECT_FLOAT_EQ(mono[0], 2000 / 32768.0f);
}

TEST(AudioPlayout, ShortGapsRaiseTheTargetUpToItsCeiling) {
    struct Case {
        const char* name;
        std::vector<size_t> gaps;  // frames asked for while starved, before each next packet
        int target;
    };
    const Case cases[] = {
        {"a 0.2 s gap raises it by 10 ms", {9600}, 2400},
        {"later short gaps stop at the ceiling", {9600, 9600}, 2400},
        {"a 1 s gap leaves it", {48000}, 1920},
        // The underrun itself leaves 160 frames unserved (2400 queued, drawn 512 at a time).
        {"just under half a second raises it", {23999 - 160}, 2400},
        {"half a second leaves it", {24000 - 160}, 1920},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVControllerAudioPlayout playout(20, 60);
        for (size_t gap : c.gaps) {
            push(playout, 480, 5);
            while (playout.playing()) render(playout, 512);  // ends in an underrun
            render(playout, gap);
        }
        push(playout, 480);
        EXPECT_EQ(playout.targetFrames(), c.target);
    }
}

TEST(AudioPlayout, CalmStretchesLowerTheTargetAgain) {
    struct Case {
        int lowest;  // the smallest depth seen in the four calm windows
        int target;
    };
    const Case cases[] = {{1200, 1920}, {1000, 1920}, {900, 2160}, {700, 2400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lowest);
        ZVControllerAudioPlayout playout(20, 60);
        // Raise the target to 2400 with one short gap.
        push(playout, 480, 5);
        while (playout.playing()) render(playout, 512);
        push(playout, 480, 6);
        ASSERT_EQ(playout.targetFrames(), 2400);
        ASSERT_TRUE(playout.playing());
        // Twenty seconds of rendering in 480-frame steps, refilled to the target after each; once
        // in every five-second window the depth dips to the lowest mark.
        auto refill = [&] {
            int missing = 2400 - playout.queuedFrames();
            if (missing > 0) {
                ASSERT_TRUE(playout.push(packet(missing).data(), missing));
            }
        };
        if (playout.queuedFrames() > 2400) render(playout, size_t(playout.queuedFrames() - 2400));
        for (int step = 0; step < 2000; ++step) {
            render(playout, step % 500 == 250 ? size_t(playout.queuedFrames() - c.lowest) : 480);
            ASSERT_TRUE(playout.playing());
            refill();
        }
        EXPECT_EQ(playout.targetFrames(), c.target);
    }
}

TEST(AudioPlayout, DriftCorrectionSteersEachPacketByAFewFrames) {
    ZVControllerAudioPlayout playout(20, 60);
    // Five packets bring it to playing without any correction.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(playout.push(packet(480).data(), 480));
        EXPECT_EQ(playout.correction(), 0);
    }
    // Hold the depth 480 frames (10 ms) below the 1920 target before every packet.
    std::vector<int> errors;
    std::vector<int> gains;
    for (int i = 0; i < 200; ++i) {
        render(playout, size_t(playout.queuedFrames() - 1440));
        int before = playout.queuedFrames();
        ASSERT_TRUE(playout.push(packet(480).data(), 480));
        errors.push_back(playout.errorQ8());
        gains.push_back(playout.queuedFrames() - before - 480);
    }
    EXPECT_EQ(std::vector<int>(errors.begin(), errors.begin() + 3), (std::vector<int>{160, 310, 450}));
    EXPECT_EQ(errors.back(), 2545);
    // A step of 81,440 in 16.16: one frame more per packet, two every fourth.
    std::vector<int> lastFour(gains.end() - 4, gains.end());
    std::sort(lastFour.begin(), lastFour.end());
    EXPECT_EQ(lastFour, (std::vector<int>{1, 1, 1, 2}));

    // 100 ms below the target the step is capped: four frames more on every packet.
    ZVControllerAudioPlayout deep(20, 200);  // target 5280
    while (!deep.playing()) ASSERT_TRUE(deep.push(packet(480).data(), 480));
    int gain = 0;
    for (int i = 0; i < 100; ++i) {
        render(deep, size_t(deep.queuedFrames() - 480));
        ASSERT_TRUE(deep.push(packet(480).data(), 480));
        gain = deep.queuedFrames() - 480 - 480;
    }
    EXPECT_EQ(gain, 4);
}

TEST(AudioPlayout, ResetStartsOverButKeepsTheCounters) {
    ZVControllerAudioPlayout playout(20, 60);
    push(playout, 480, 5);
    while (playout.playing()) render(playout, 512);
    push(playout, 480, 2);
    playout.reset();
    auto stats = playout.stats();
    EXPECT_EQ(stats.queuedMs, 0u);
    EXPECT_EQ(stats.targetMs, 40u);
    EXPECT_EQ(stats.underruns, 1u);
    EXPECT_GT(stats.playedFrames, 0u);
    EXPECT_FALSE(playout.playing());
}

TEST(AudioPlayout, AboveItsMaximumWhilePlayingWholePacketsAreRefused) {
    ZVControllerAudioPlayout playout(10, 10);  // target and maximum 480 frames
    ASSERT_TRUE(playout.push(packet(5760).data(), 5760));
    ASSERT_TRUE(playout.playing());
    EXPECT_FALSE(playout.push(packet(480).data(), 480));
    EXPECT_FALSE(playout.push(packet(480).data(), 480));
    EXPECT_EQ(playout.stats().overruns, 2u);
    EXPECT_EQ(playout.queuedFrames(), 5760);
    render(playout, 5760 - 480);
    EXPECT_TRUE(playout.push(packet(480).data(), 480));
}

TEST(AudioPlayout, Resampling) {
    struct Case {
        std::vector<int16_t> input;  // interleaved stereo
        int outputFrames;
        std::vector<int16_t> output;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, 2, {1, 2, 3, 4}},
        {{7, 8}, 3, {7, 8, 7, 8, 7, 8}},
        {{7, 8, 100, 100}, 1, {7, 8}},
        {{0, 0, 100, 1000}, 3, {0, 0, 50, 500, 100, 1000}},
        {{0, 0, 30, 30, 60, 60}, 2, {0, 0, 60, 60}},
        {{0, 0, 90, 90}, 4, {0, 0, 30, 30, 60, 60, 90, 90}},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> out(size_t(2 * c.outputFrames));
        resampleStereo(c.input.data(), int(c.input.size() / 2), out.data(), c.outputFrames);
        EXPECT_EQ(out, c.output);
    }
}

}  // namespace
}  // namespace corvessa
