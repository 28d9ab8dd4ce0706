// The controller's bitrate estimator and the stream guard, fed one second of stream counters at a
// time on a fake clock: the start cap, cuts on loss and their size, the holds, the ignored samples
// after readiness and disturbances, recovery after a cut, and the guard's verdicts.
#include <gtest/gtest.h>

#include "client/media/ZVAdaptiveBitrate.h"
#include "client/media/ZVStreamGuard.h"
#include "support/FakeClock.h"

using namespace corvessa;
using corvessa::testing::FakeClock;

namespace {

struct Counts {
    uint32_t received = 200;
    uint32_t lost = 0;
    uint32_t complete = 30;
    uint32_t framesLost = 0;
    double gotMbps = 10;
    double rtt = 30;
};

ZVStreamSample sampleAt(uint64_t now, const Counts& c) {
    ZVStreamSample s;
    s.nowMs = uint32_t(now);
    s.intervalMs = 1000;
    s.fragmentsReceived = c.received;
    s.fragmentsLost = c.lost;
    s.framesComplete = c.complete;
    s.framesLost = c.framesLost;
    s.videoBytes = uint64_t(c.gotMbps * 1000 * 1000 / 8);
    s.rttMs = c.rtt;
    s.renderedFps = 30;
    s.transportAlive = true;
    return s;
}

Counts lossy(double loss, double got = 20, double rtt = 30) {
    Counts c;
    c.lost = uint32_t(200 * loss + 0.5);
    c.received = 200 - c.lost;
    c.gotMbps = got;
    c.rtt = rtt;
    return c;
}

Counts clean(double got = 20, double rtt = 30) {
    Counts c;
    c.gotMbps = got;
    c.rtt = rtt;
    return c;
}

// An estimator at `estimate`, ready at the clock's start, whose start cap was already evaluated.
ZVAdaptiveBitrate readyEstimator(int64_t estimate, const FakeClock& clock) {
    auto estimator = ZVAdaptiveBitrate::starting(estimate);
    estimator.makeReady(uint32_t(clock.now()));
    estimator.startCapped = true;
    return estimator;
}

}  // namespace

TEST(AdaptiveBitrate, StartCapFromTheFirstRoundTrip) {
    struct Case {
        double rtt;
        double estimate;  // after the first sample
        bool cut;
    };
    const Case cases[] = {
        {40, 20, true},     // 2000 / 40 = 50, but 20 on a path of 15 ms or more
        {10, 50, false},    // the cap is 200 below 15 ms
        {200, 10, true},    // 2000 / 200
        {5000, 3, true},    // never below 3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt);
        FakeClock clock(100000);
        auto estimator = ZVAdaptiveBitrate::starting(50);
        EXPECT_EQ(estimator.update(sampleAt(clock.now(), clean(20, c.rtt))),
                  c.cut ? ZVAdaptiveBitrate::decrease : ZVAdaptiveBitrate::hold);
        EXPECT_DOUBLE_EQ(estimator.estimateMbps, c.estimate);
        EXPECT_EQ(estimator.reason, c.cut ? ZVAdaptiveBitrateReason::startCap : ZVAdaptiveBitrateReason::none);
        EXPECT_DOUBLE_EQ(estimator.recoverMbps, c.cut ? 50 : 0);
        // Evaluated once only.
        clock.advance(1000);
        estimator.update(sampleAt(clock.now(), clean(20, 1)));
        EXPECT_DOUBLE_EQ(estimator.estimateMbps, c.estimate);
    }
}

TEST(AdaptiveBitrate, RaisedCeilingLiftsAnEstimateThatSatAtTheOldOne) {
    struct Case {
        double baseline;
        double startEstimate;
        double lifted;
    };
    const Case cases[] = {
        {25, 10, 20},               // the start cap of a 25 ms path
        {150, 10, 2000.0 / 150},    // 13.3
        {0, 10, 40},                // without a baseline the whole ceiling
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseline);
        auto estimator = ZVAdaptiveBitrate::starting(10);
        estimator.baselineRttMs = c.baseline;
        estimator.setCeiling(40);
        EXPECT_DOUBLE_EQ(estimator.estimateMbps, c.lifted);
    }
    // An estimate below the old ceiling, or after congestion, stays; a lower ceiling caps it.
    auto below = ZVAdaptiveBitrate::starting(10);
    below.estimateMbps = 8;
    below.setCeiling(40);
    EXPECT_DOUBLE_EQ(below.estimateMbps, 8);
    auto congested = ZVAdaptiveBitrate::starting(10);
    congested.congestedMbps = 12;
    congested.setCeiling(40);
    EXPECT_DOUBLE_EQ(congested.estimateMbps, 10);
    congested.setCeiling(2);
    EXPECT_EQ(congested.ceilingMbps, 3);
    EXPECT_DOUBLE_EQ(congested.estimateMbps, 3);
}

TEST(AdaptiveBitrate, LossInThreeOfTheLastFiveSamplesCuts) {
    struct Case {
        double loss;
        double got;
        double estimate;
        ZVAdaptiveBitrateReason reason;
    };
    const Case cases[] = {
        {0.03, 20, 22.5, ZVAdaptiveBitrateReason::loss},        // 0.75 x 30
        {0.03, 27, 24.3, ZVAdaptiveBitrateReason::loss},        // 0.9 x got
        {0.03, 40, 25, ZVAdaptiveBitrateReason::loss},          // at most 30 - step 5
        {0.12, 20, 18, ZVAdaptiveBitrateReason::heavyLoss},     // 0.6 x 30
        {0.12, 27, 21.6, ZVAdaptiveBitrateReason::heavyLoss},   // 0.8 x got
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loss << " " << c.got);
        FakeClock clock(50000);
        auto estimator = readyEstimator(30, clock);
        // Bad, clean, bad, clean, bad: the third bad sample of five is congestion.
        const bool bad[] = {true, false, true, false, true};
        for (size_t i = 0; i < 5; ++i) {
            clock.advance(1000);
            auto action = estimator.update(sampleAt(clock.now(), bad[i] ? lossy(c.loss, c.got) : clean(c.got)));
            EXPECT_EQ(action, i == 4 ? ZVAdaptiveBitrate::decrease : ZVAdaptiveBitrate::hold) << i;
        }
        EXPECT_NEAR(estimator.estimateMbps, c.estimate, 1e-9);
        EXPECT_EQ(estimator.reason, c.reason);
        EXPECT_DOUBLE_EQ(estimator.recoverMbps, 30);
        EXPECT_EQ(estimator.appliedEstimate(), int64_t(c.estimate));
    }
}

TEST(AdaptiveBitrate, LowRoundTripPathsNeedFourBadSamples) {
    FakeClock clock(50000);
    auto estimator = readyEstimator(30, clock);
    for (int i = 1; i <= 4; ++i) {
        clock.advance(1000);
        auto action = estimator.update(sampleAt(clock.now(), lossy(0.03, 20, 10)));
        EXPECT_EQ(action, i == 4 ? ZVAdaptiveBitrate::decrease : ZVAdaptiveBitrate::hold) << i;
    }
}

TEST(AdaptiveBitrate, RightAfterAChangeOnlyHeavyLossIsBad) {
    struct Case {
        double loss;
        bool recentlyChanged;
        bool bad;
    };
    const Case cases[] = {{0.05, true, false}, {0.12, true, true}, {0.05, false, true}, {0.01, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loss << " " << c.recentlyChanged);
        FakeClock clock(50000);
        auto estimator = readyEstimator(30, clock);
        clock.advance(5000);
        estimator.changed = true;
        estimator.lastChangeAt = uint32_t(clock.now() - (c.recentlyChanged ? 500 : 5000));
        estimator.update(sampleAt(clock.now(), lossy(c.loss)));
        EXPECT_EQ(estimator.badHistory & 1u, c.bad ? 1u : 0u);
    }
}

TEST(AdaptiveBitrate, SamplesRightAfterReadinessOrADisturbanceAreIgnored) {
    struct Case {
        const char* name;
        int64_t sinceReady;
        std::optional<ZVAdaptiveSettleCause> settle;  // set this long before the sample
        int64_t sinceSettle;
        Counts counts;
        ZVAdaptiveSettleCause ignored;
    };
    const Case cases[] = {
        {"within one interval of readiness", 999, std::nullopt, 0, lossy(0.12), ZVAdaptiveSettleCause::startup},
        {"readiness long ago", 1000, std::nullopt, 0, lossy(0.12), ZVAdaptiveSettleCause::none},
        {"a mode change 2.9 s ago", 60000, ZVAdaptiveSettleCause::modeChange, 2999, lossy(0.12),
         ZVAdaptiveSettleCause::modeChange},
        {"a mode change 3 s ago", 60000, ZVAdaptiveSettleCause::modeChange, 3000, lossy(0.12),
         ZVAdaptiveSettleCause::none},
        {"a path change without a bad signal", 60000, ZVAdaptiveSettleCause::pathChange, 10, clean(),
         ZVAdaptiveSettleCause::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(100000);
        auto estimator = readyEstimator(30, clock);
        clock.advance(uint64_t(c.sinceReady));
        if (c.settle) {
            estimator.settleCause = *c.settle;
            estimator.settleAt = uint32_t(clock.now() - uint64_t(c.sinceSettle));
        }
        // Four bad samples in a row would be congestion when counted.
        estimator.badHistory = 0xF;
        auto action = estimator.update(sampleAt(clock.now(), c.counts));
        EXPECT_EQ(estimator.ignoredCause, c.ignored);
        bool ignored = c.ignored != ZVAdaptiveSettleCause::none;
        if (ignored) {
            EXPECT_EQ(action, ZVAdaptiveBitrate::hold);
            EXPECT_EQ(estimator.reason, ZVAdaptiveBitrateReason::ignored);
            EXPECT_DOUBLE_EQ(estimator.estimateMbps, 30);
            EXPECT_EQ(estimator.badHistory, 0u);
        }
    }
}

TEST(AdaptiveBitrate, RecoveryAfterACutWaitsForTheHold) {
    struct Case {
        double rtt;
        uint64_t wait;  // after the cut
    };
    // max(5000, 6 x baseline), doubled per repeated congestion.
    const Case cases[] = {{30, 5000}, {1000, 6000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt);
        FakeClock clock(50000);
        auto estimator = readyEstimator(30, clock);
        estimator.baselineRttMs = c.rtt;
        for (int i = 0; i < 3; ++i) {
            clock.advance(1000);
            estimator.update(sampleAt(clock.now(), lossy(0.12, 30, c.rtt)));
        }
        ASSERT_DOUBLE_EQ(estimator.estimateMbps, 24);  // 0.8 x 30 received
        uint64_t cutAt = clock.now();
        // Clean samples every second: nothing moves before the wait is over.
        while (clock.now() - cutAt < c.wait) {
            clock.advance(1000);
            auto action = estimator.update(sampleAt(clock.now(), clean(30, c.rtt)));
            if (clock.now() - cutAt < c.wait) {
                EXPECT_EQ(action, ZVAdaptiveBitrate::hold) << clock.now() - cutAt;
            } else {
                EXPECT_EQ(action, ZVAdaptiveBitrate::increase);
                EXPECT_EQ(estimator.reason, ZVAdaptiveBitrateReason::recovery);
            }
        }
        // Towards 0.85 of the rate the episode began at (30), the carried rate allowing.
        EXPECT_DOUBLE_EQ(estimator.estimateMbps, 25.5);
    }
}

TEST(AdaptiveBitrate, DeadTransportForgetsTheRunsAndHolds) {
    FakeClock clock(50000);
    auto estimator = readyEstimator(30, clock);
    estimator.badHistory = 0x7;
    estimator.cleanSamples = 4;
    auto sample = sampleAt(clock.now() + 5000, lossy(0.5));
    sample.transportAlive = false;
    EXPECT_EQ(estimator.update(sample), ZVAdaptiveBitrate::hold);
    EXPECT_EQ(estimator.badHistory, 0u);
    EXPECT_EQ(estimator.cleanSamples, 0u);
}

TEST(AdaptiveBitrate, RawValuesRoundTrip) {
    for (int i = 0; i <= int(ZVAdaptiveBitrateReason::recovery); ++i) {
        auto reason = ZVAdaptiveBitrateReason(i);
        EXPECT_EQ(adaptiveBitrateReason(rawValue(reason)), reason);
    }
    for (int i = 0; i <= int(ZVAdaptiveSettleCause::pathChange); ++i) {
        auto cause = ZVAdaptiveSettleCause(i);
        EXPECT_EQ(adaptiveSettleCause(rawValue(cause)), cause);
    }
    EXPECT_EQ(rawValue(ZVAdaptiveBitrateReason::heavyQueue), "heavy-queue");
    EXPECT_EQ(rawValue(ZVAdaptiveSettleCause::streamConfig), "stream-config");
    EXPECT_FALSE(adaptiveBitrateReason("Loss"));
    EXPECT_FALSE(adaptiveSettleCause(""));
    EXPECT_EQ(streamGuardVerdict("revert"), ZVStreamGuardVerdict::revert);
    EXPECT_FALSE(streamGuardVerdict("reverted"));
}

TEST(StreamGuard, CollapsedAndHealthySamples) {
    struct Case {
        const char* name;
        Counts counts;
        bool fpsTest;
        double renderedFps;
        bool collapsed;
        bool healthy;
    };
    auto counts = [](uint32_t received, uint32_t lost, uint32_t complete, uint32_t framesLost) {
        Counts c;
        c.received = received, c.lost = lost, c.complete = complete, c.framesLost = framesLost;
        return c;
    };
    const Case cases[] = {
        {"19 fragments and no frame", counts(19, 0, 0, 0), false, 30, false, true},
        {"20 fragments and no frame", counts(20, 0, 0, 0), false, 30, true, false},
        {"half the frames lost", counts(100, 0, 1, 1), false, 30, true, false},
        {"a quarter of the fragments lost", counts(15, 5, 5, 0), false, 30, true, false},
        {"5% of the fragments lost", counts(95, 5, 30, 0), false, 30, false, false},
        {"a fifth of the frames lost", counts(100, 0, 4, 1), false, 30, false, false},
        {"too few fragments to count", counts(5, 4, 2, 0), false, 30, false, true},
        {"slow without the fps test", counts(100, 0, 30, 0), false, 2, false, true},
        {"below 10% of 60 fps", counts(100, 0, 30, 0), true, 5.9, true, false},
        {"at 15 fps", counts(100, 0, 30, 0), true, 15, false, true},
        {"at 14 fps", counts(100, 0, 30, 0), true, 14, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sample = sampleAt(1000, c.counts);
        sample.renderedFps = c.renderedFps;
        EXPECT_EQ(streamCollapsed(sample, 60, c.fpsTest), c.collapsed);
        EXPECT_EQ(streamHealthy(sample, 60, c.fpsTest), c.healthy);
    }
    auto stalled = sampleAt(1000, counts(100, 0, 0, 0));
    stalled.transportAlive = false;
    EXPECT_FALSE(streamCollapsed(stalled, 60, true));
}

TEST(StreamGuard, ProbationRevertsOnCollapseAndAcceptsWhenHealthy) {
    const Counts collapsed{100, 0, 0, 0, 10, 30};
    const Counts healthy{};
    struct Case {
        const char* name;
        std::vector<bool> collapses;  // one sample a second from the start of probation
        ZVStreamGuardVerdict last;
    };
    const Case cases[] = {
        {"three collapsed samples in a row", {true, true, true}, ZVStreamGuardVerdict::revert},
        {"the fifth collapsed sample in all", {true, false, true, true, false, true, false, true},
         ZVStreamGuardVerdict::revert},
        {"ten healthy samples in a row", std::vector<bool>(10, false), ZVStreamGuardVerdict::accept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(10000);
        ZVStreamGuard guard{true, true, true, false, uint32_t(clock.now()), 0, 0, 0};
        for (size_t i = 0; i < c.collapses.size(); ++i) {
            clock.advance(1000);
            auto verdict = guard.step(sampleAt(clock.now(), c.collapses[i] ? collapsed : healthy), 60, false);
            EXPECT_EQ(verdict, i + 1 == c.collapses.size() ? c.last : ZVStreamGuardVerdict::none) << i;
        }
        EXPECT_FALSE(guard.probation);
    }
    // 60 s of probation accept whatever the samples were.
    ZVStreamGuard guard{true, true, true, false, 10000, 0, 0, 0};
    EXPECT_EQ(guard.step(sampleAt(10000 + 59999, Counts{100, 6, 30, 0, 10, 30}), 60, false),
              ZVStreamGuardVerdict::none);
    EXPECT_EQ(guard.step(sampleAt(10000 + 60000, Counts{100, 6, 30, 0, 10, 30}), 60, false),
              ZVStreamGuardVerdict::accept);
    // Outside probation five healthy samples in a row make the settings good, and every one after.
    ZVStreamGuard steady{true, true, false, false, 0, 0, 0, 0};
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(steady.step(sampleAt(uint64_t(i) * 1000, healthy), 60, false),
                  i >= 5 ? ZVStreamGuardVerdict::good : ZVStreamGuardVerdict::none)
            << i;
    }
    ZVStreamGuard inactive;
    EXPECT_EQ(inactive.step(sampleAt(1000, collapsed), 60, false), ZVStreamGuardVerdict::none);
}

// On a 40 ms path the estimator answers congestion within a few seconds of its first sign: loss
// or queueing delay in three samples in a row cut the bitrate at the third. Random loss below the
// congestion level, without queueing, leaves the bitrate alone.
TEST(AdaptiveBitrate, ReactsWithinAFewSecondsOnAWideAreaPath) {
    struct Case {
        const char* name;
        Counts counts;
        int cutAt;  // the sample that cuts; 0 for none in twenty
    };
    Counts queued = clean(20, 40 + 150);
    const Case cases[] = {
        {"3% loss", lossy(0.03, 20, 40), 3},
        {"150 ms of queueing", queued, 3},
        {"1% random loss", lossy(0.01, 20, 40), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(50000);
        auto estimator = readyEstimator(30, clock);
        // A clean start on the path gives the round-trip baseline.
        for (int i = 0; i < 3; ++i) {
            clock.advance(1000);
            estimator.update(sampleAt(clock.now(), clean(20, 40)));
        }
        int cutAt = 0;
        for (int i = 1; i <= 20 && cutAt == 0; ++i) {
            clock.advance(1000);
            if (estimator.update(sampleAt(clock.now(), c.counts)) == ZVAdaptiveBitrate::decrease) cutAt = i;
        }
        EXPECT_EQ(cutAt, c.cutAt);
    }
}
