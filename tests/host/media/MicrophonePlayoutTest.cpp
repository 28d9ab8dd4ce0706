// The playout between the network's irregular blocks and the device's steady pull: start
// threshold, starvation and flood handling, the rate correction and the calm-window target.
#include "host/media/ZVMicrophonePlayout.h"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

void pushBlocks(ZVMicrophonePlayout& playout, int blocks, int16_t value = 1000) {
    std::vector<int16_t> block(480, value);
    for (int i = 0; i < blocks; ++i) playout.push(block.data(), block.size());
}

std::vector<int16_t> render(ZVMicrophonePlayout& playout, size_t n) {
    std::vector<int16_t> out(n, 0x5A5A);
    playout.render(out.data(), n);
    return out;
}

bool silent(const std::vector<int16_t>& samples) {
    for (int16_t s : samples) {
        if (s != 0) return false;
    }
    return true;
}

TEST(MicrophonePlayout, StartsOnlyOnceFortyMillisecondsAreQueued) {
    for (int blocks : {3, 4}) {
        SCOPED_TRACE(blocks);
        ZVMicrophonePlayout playout;
        pushBlocks(playout, blocks);
        auto out = render(playout, 480);
        EXPECT_EQ(silent(out), blocks == 3);
        EXPECT_EQ(playout.playing(), blocks == 4);
        EXPECT_EQ(playout.count(), 1440);  // three blocks still queued, or four less the 480 played
    }
}

TEST(MicrophonePlayout, StarvationRaisesTheTargetOnlyAfterShortSilences) {
    struct Case {
        size_t silentSamples;  // rendered while starved, before the next block
        int target;
    };
    const Case cases[] = {{0, 2880}, {23000, 2880}, {23800, 1920}, {30000, 1920}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.silentSamples);
        ZVMicrophonePlayout playout;
        pushBlocks(playout, 4);
        render(playout, 1920 - 200);  // leaves 200 queued
        ASSERT_EQ(playout.count(), 200);
        auto out = render(playout, 512);
        EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 200), std::vector<int16_t>(200, 1000));
        EXPECT_TRUE(silent(std::vector<int16_t>(out.begin() + 200, out.end())));
        EXPECT_EQ(playout.underruns(), 1u);
        EXPECT_TRUE(playout.starved());
        for (size_t done = 0; done < c.silentSamples;) {
            size_t step = std::min<size_t>(4096, c.silentSamples - done);
            EXPECT_TRUE(silent(render(playout, step)));
            done += step;
        }
        pushBlocks(playout, 1);
        EXPECT_EQ(playout.target(), c.target);  // 312 silent samples came with the underrun itself
        EXPECT_FALSE(playout.starved());
    }

    // Repeated short starvations climb in 20 ms steps to 150 ms and no further.
    ZVMicrophonePlayout playout;
    std::vector<int> targets;
    for (int round = 0; round < 8; ++round) {
        while (!playout.playing()) {
            pushBlocks(playout, 1);
            render(playout, 1);
        }
        while (playout.playing()) render(playout, 4096);  // until more is asked than is queued
        pushBlocks(playout, 1);
        targets.push_back(playout.target());
    }
    EXPECT_EQ(targets, (std::vector<int>{2880, 3840, 4800, 5760, 6720, 7200, 7200, 7200}));
}

TEST(MicrophonePlayout, AFloodIsTrimmedBackToTheTarget) {
    struct Case {
        int blocks;
        int count;
        uint64_t trimmed;
    };
    const Case cases[] = {{12, 5760, 0}, {13, 1920, 4320}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocks);
        ZVMicrophonePlayout playout;
        pushBlocks(playout, c.blocks);
        EXPECT_EQ(playout.count(), c.count);
        EXPECT_EQ(playout.trimmedSamples(), c.trimmed);
    }
    // More than the ring holds: the excess is counted and the newest samples kept.
    ZVMicrophonePlayout playout;
    std::vector<int16_t> huge(24000 + 100);
    for (size_t i = 0; i < huge.size(); ++i) huge[i] = int16_t(i % 30000);
    playout.push(huge.data(), huge.size());
    EXPECT_EQ(playout.overflowSamples(), 100u);
    EXPECT_EQ(playout.count(), 1920);
    std::vector<int16_t> oldest(1);
    playout.copyOut(oldest.data(), 1);
    EXPECT_EQ(oldest[0], int16_t((huge.size() - 1920) % 30000));
}

TEST(MicrophonePlayout, ADriftingQueueIsDrainedAtMostAboutZeroPointEightPercentFaster) {
    ZVMicrophonePlayout playout;
    // Two short starvations lift the target to 3840 so that 4096-sample steps fit.
    for (int round = 0; round < 2; ++round) {
        while (!playout.playing()) {
            pushBlocks(playout, 1);
            render(playout, 1);
        }
        render(playout, 4096);
    }
    pushBlocks(playout, 1);
    ASSERT_EQ(playout.target(), 3840);
    std::vector<int16_t> refill(8192, 500);
    playout.push(refill.data(), size_t(3840 + 1600 - playout.count()));
    std::vector<int> consumed;
    // 224 steps: before four calm windows (235 steps) could lower the target.
    for (int step = 0; step < 224; ++step) {
        int before = playout.count();
        // Held 1600 samples above the target: whatever a step takes is put back.
        render(playout, 4096);
        int taken = before - playout.count();
        consumed.push_back(taken);
        playout.push(refill.data(), size_t(taken));
        ASSERT_EQ(playout.count(), 3840 + 1600);
    }
    EXPECT_NEAR(double(playout.errorQ8()), 409600.0, 16.0);
    int extra35 = 0;
    for (size_t i = 144; i < consumed.size(); ++i) {
        EXPECT_TRUE(consumed[i] == 4096 + 34 || consumed[i] == 4096 + 35) << i << ": " << consumed[i];
        extra35 += consumed[i] == 4096 + 35 ? 1 : 0;
    }
    EXPECT_EQ(extra35, 10);  // one step in eight
}

TEST(MicrophonePlayout, CalmPeriodsLowerTheTargetKeepingMargin) {
    struct Case {
        const char* what;
        int windowsBefore;
        bool underrunBetween;
        int windowsAfter;
        int target;
    };
    const Case cases[] = {
        {"three calm windows: not yet", 3, false, 0, 1920},
        {"four calm windows: down to the floor", 4, false, 0, 1440},
        {"an underrun starts the count again", 3, true, 3, 2880},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZVMicrophonePlayout playout;
        std::vector<int16_t> refill(960, 7);
        auto runWindows = [&](int windows) {
            while (playout.count() < playout.target() + 480) pushBlocks(playout, 1, 7);
            for (int pull = 0; pull < windows * 500; ++pull) {  // 500 pulls of 10 ms: one 5 s window
                int before = playout.count();
                render(playout, 480);
                playout.push(refill.data(), size_t(before - playout.count()));
            }
        };
        runWindows(c.windowsBefore);
        if (c.underrunBetween) {
            render(playout, 4096);
            pushBlocks(playout, 1, 7);
        }
        runWindows(c.windowsAfter);
        EXPECT_EQ(playout.target(), c.target);
    }
}

TEST(MicrophonePlayout, LinearResampling) {
    struct Case {
        std::vector<int16_t> source;
        size_t m;
        std::vector<int16_t> expected;
    };
    const Case cases[] = {
        {{5, -7, 9}, 3, {5, -7, 9}},
        {{42}, 4, {42, 42, 42, 42}},
        {{3, 8, 1}, 1, {3}},
        {{0, 1}, 3, {0, 1, 1}},        // an exact half rounds up
        {{0, -1}, 3, {0, 0, -1}},      // also below zero
        {{0, 100, 200, 300}, 7, {0, 50, 100, 150, 200, 250, 300}},
        {{0, 300}, 4, {0, 100, 200, 300}},
        {{-32768, 32767}, 2, {-32768, 32767}},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> out(c.m);
        resampleLinear(c.source.data(), c.source.size(), out.data(), c.m);
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
}  // namespace corvessa
