#include <gtest/gtest.h>

#include "peerlink/ZVPathRoundTrip.h"

using namespace corvessa;

TEST(PathRoundTrip, SamplesAtOrBelowZeroCountAsOneMillisecond) {
    ZVPathRoundTrip path;
    path.update(0, 1000);
    EXPECT_EQ(path.fastMilliseconds, 1);
    path.update(-7, 1005);
    EXPECT_EQ(path.fastMilliseconds, 1);
    EXPECT_EQ(path.samples, 2u);
    EXPECT_EQ(path.lastSampleAt, 1005u);
}

TEST(PathRoundTrip, BucketsLastTwentyFiveMillisecondsAndRingOverFour) {
    ZVPathRoundTrip path;
    path.update(30, 1000);
    path.update(20, 1010);
    path.update(25, 1020);  // still the first bucket: 20 ms since it began
    EXPECT_EQ(path.bucket, 0);
    EXPECT_EQ(path.fastMilliseconds, 20);
    path.update(40, 1025);  // 25 ms: a new bucket
    EXPECT_EQ(path.bucket, 1);
    EXPECT_EQ(path.bucketStart[1], 1025u);
    EXPECT_EQ(path.fastMilliseconds, 40);
    EXPECT_EQ(path.slowMilliseconds, 20);  // the first bucket began less than 100 ms ago
    path.update(50, 1050);
    path.update(60, 1075);
    EXPECT_EQ(path.bucket, 3);
    path.update(70, 1100);  // the fifth bucket reuses the first slot
    EXPECT_EQ(path.bucket, 0);
    EXPECT_EQ(path.bucketStart[0], 1100u);
    EXPECT_EQ(path.bucketLowest[0], 70);
    EXPECT_EQ(path.slowMilliseconds, 40);  // buckets begun at 1025, 1050, 1075, 1100
}

TEST(PathRoundTrip, TypicalMovesOnlyWhenABucketOpensAndTheFloorNeverRises) {
    ZVPathRoundTrip path;
    path.update(40, 1000);
    EXPECT_EQ(path.typicalMilliseconds, 40);
    EXPECT_EQ(path.floorMilliseconds, 40);
    path.update(8, 1010);  // same bucket: typical stays
    EXPECT_EQ(path.typicalMilliseconds, 40);
    EXPECT_EQ(path.slowMilliseconds, 8);
    path.update(100, 1030);  // new bucket: moves 1/32 towards the previous slow value (8)
    EXPECT_DOUBLE_EQ(path.typicalMilliseconds, 40 + (8 - 40) / 32.0);
    EXPECT_DOUBLE_EQ(path.floorMilliseconds, path.typicalMilliseconds);
    double floor = path.floorMilliseconds;
    for (uint64_t t = 1200; t < 3000; t += 30) {  // much slower from now on
        path.update(500, t);
        EXPECT_LE(path.floorMilliseconds, floor);
        floor = path.floorMilliseconds;
    }
    EXPECT_GT(path.typicalMilliseconds, 100);
    EXPECT_LT(path.floorMilliseconds, 40);
}

TEST(PathRoundTrip, JitterIsEightUntilTwoPeriodsCloseThenFollowsTheSpread) {
    ZVPathRoundTrip path;
    EXPECT_EQ(path.update(20, 1000), 100u);
    EXPECT_EQ(path.jitterMilliseconds, 8);
    uint64_t t = 1000;
    uint64_t window = 0;
    // Steady samples: the fast and slow values agree, so each period's spread is 0.
    for (int i = 0; i < 250; ++i) {
        t += 10;
        window = path.update(20, t);
        if (path.seconds < 2) {
            EXPECT_EQ(path.jitterMilliseconds, 8) << i;
            EXPECT_EQ(window, 100u);
        }
    }
    EXPECT_GE(path.seconds, 2);
    EXPECT_EQ(path.jitterMilliseconds, 0);
    EXPECT_EQ(window, 25u);
    EXPECT_EQ(path.recentMilliseconds, 20);
}

TEST(PathRoundTrip, AClockThatGoesBackOpensABucketAndAPeriod) {
    ZVPathRoundTrip path;
    path.update(20, 5000);
    path.update(30, 4990);
    EXPECT_EQ(path.bucket, 1);
    EXPECT_EQ(path.bucketStart[1], 4990u);
    EXPECT_EQ(path.secondStart, 4990u);
    EXPECT_EQ(path.seconds, 1);  // the period with one sample closed
}

TEST(PathRoundTrip, MinimumWindowKeepsFifteenToThirtySecondsOfHistory) {
    ZVPathRoundTrip::MinimumWindow window;
    window.update(0, 40);
    window.update(10000, 30);
    window.update(16000, 50);
    EXPECT_EQ(window.previous, 30);
    EXPECT_EQ(window.current, 50);
    EXPECT_EQ(window.floor(), 30);

    ZVPathRoundTrip::MinimumWindow stale;
    stale.update(1000, 40);
    stale.update(32000, 60);
    EXPECT_EQ(stale.previous, 0);
    EXPECT_EQ(stale.floor(), 60);
}
