// The controller's bitrate estimator and the stream guard, fed one second of stream counters at a
// time on a fake clock. The estimator drives a model of a path (capacity, random loss, round trip,
// jitter and the queue at its bottleneck) through tables of links: where the bitrate settles, how
// quickly it gets there and how many seconds the path overran on the way; and single samples
// show what cuts at once, what is ignored after a disturbance, and the guard's verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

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
    auto estimator = ZVAdaptiveBitrate::starting(std::max<int64_t>(estimate, 22));
    estimator.estimateMbps = double(estimate);
    estimator.makeReady(uint32_t(clock.now()));
    estimator.startCapped = true;
    return estimator;
}

// The same on a path already measured: a 40 ms round trip and its own loss known.
ZVAdaptiveBitrate measuredPathEstimator(int64_t estimate, const FakeClock& clock) {
    auto estimator = readyEstimator(estimate, clock);
    estimator.baselineRttMs = estimator.lowestRttMs = 40;
    estimator.lossMeasured = true;
    return estimator;
}

// A path with a bottleneck: what the host sends beyond its capacity waits in the bottleneck's
// queue (the round trip grows) and, once the queue is full, is dropped. Each simulated second the
// host sends at the bitrate the estimator applied the second before, its whole budget (the
// content keeps moving), plus what headers and sound add.
struct LinkModel {
    const char* name;
    double capacityMbps;
    double loss;      // random loss of every datagram
    double rttMs;     // round trip of an empty queue
    double jitterMs;  // each measured round trip up to this much longer, at random
    double queueMs;   // the longest queue the bottleneck holds
};

struct LinkRun {
    std::vector<int64_t> applied;  // the bitrate in force during each second
    int overrunSeconds = 0;        // seconds in which the bottleneck dropped datagrams
    int firstOverrun = -1;
};

constexpr double kOverhead = 1.08;  // fragment headers, sealing, UDP and IP, sound

class SimulatedLink {
public:
    SimulatedLink(LinkModel model, uint64_t seed) : model_(model), random_(seed) {}
    void setCapacity(double mbps) { model_.capacityMbps = mbps; }

    // One second at `bitrate` Mbit/s; counts an overrun into `run`.
    ZVStreamSample second(uint64_t nowMs, int64_t bitrate, LinkRun& run, int index) {
        const double wire = double(bitrate) * kOverhead;
        const double waiting = queuedMbit_ + wire;
        const double delivered = std::min(waiting, model_.capacityMbps);
        queuedMbit_ = waiting - delivered;
        double dropped = 0;
        const double room = model_.capacityMbps * model_.queueMs / 1000;
        if (queuedMbit_ > room) {
            dropped = queuedMbit_ - room;
            queuedMbit_ = room;
        }
        if (dropped > 0) {
            ++run.overrunSeconds;
            if (run.firstOverrun < 0) run.firstOverrun = index;
        }
        const double congestionLoss = dropped / wire;
        const uint32_t fragments = uint32_t(double(bitrate) * 1e6 / 8 / 1128);
        std::binomial_distribution<uint32_t> randomLoss(fragments, model_.loss);
        const uint32_t lost =
            std::min(fragments, randomLoss(random_) + uint32_t(congestionLoss * double(fragments) + 0.5));
        std::uniform_real_distribution<double> jitter(0, model_.jitterMs);
        ZVStreamSample s;
        s.nowMs = uint32_t(nowMs);
        s.intervalMs = 1000;
        s.fragmentsReceived = fragments - lost;
        s.fragmentsLost = lost;
        s.framesComplete = 30;
        s.framesLost = lost > 0 ? std::min<uint32_t>(lost, 30) : 0;
        // What arrived: what left the bottleneck, less the random loss.
        s.videoBytes = uint64_t(delivered / kOverhead * (1 - model_.loss) * 1e6 / 8);
        s.rttMs = model_.rttMs + jitter(random_) + queuedMbit_ / model_.capacityMbps * 1000;
        s.renderedFps = 30;
        s.transportAlive = true;
        return s;
    }

private:
    LinkModel model_;
    std::mt19937_64 random_;
    double queuedMbit_ = 0;
};

// `seconds` of streaming from a fresh estimator with a ceiling of 22 (1080p at 60 Hz), ready
// from the start; `change` may alter the link before each second.
LinkRun runLink(const LinkModel& model, int seconds, uint64_t seed,
                const std::function<void(int, SimulatedLink&)>& change = {}) {
    FakeClock clock(100000);
    SimulatedLink link(model, seed);
    auto estimator = ZVAdaptiveBitrate::starting(22);
    estimator.makeReady(uint32_t(clock.now()));
    LinkRun run;
    for (int i = 0; i < seconds; ++i) {
        if (change) change(i, link);
        const int64_t bitrate = estimator.appliedEstimate();
        run.applied.push_back(bitrate);
        clock.advance(1000);
        estimator.update(link.second(clock.now(), bitrate, run, i));
    }
    return run;
}

int64_t median(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The first second from which the bitrate is at least `mbps`; -1 when never.
int reaches(const LinkRun& run, int64_t mbps) {
    for (size_t i = 0; i < run.applied.size(); ++i) {
        if (run.applied[i] >= mbps) return int(i);
    }
    return -1;
}

}  // namespace

// Two minutes on each link, three seeds each. The bitrate starts below what the slow links carry
// (before, it started at 12 to 20 Mbit/s whatever the link and overran a 5 Mbit/s one for seconds
// after connecting), climbs on the fast ones within seconds, settles where the link carries it,
// and tries past the rate that congested the link only rarely.
TEST(AdaptiveBitrate, SettlesWhereEachLinkCarriesTheStream) {
    struct Case {
        LinkModel link;
        int64_t settleLow, settleHigh;  // the median bitrate of the last 90 s
        int64_t climbTo;                // reached ...
        int climbWithin;                // ... within this many seconds
        int maxOverrunSeconds;          // in the two minutes
    };
    const Case cases[] = {
        {{"LAN", 900, 0, 1, 0.5, 20}, 22, 22, 22, 10, 0},
        {{"Wi-Fi", 50, 0.005, 10, 4, 50}, 22, 22, 22, 15, 0},
        {{"WAN", 20, 0.01, 80, 2, 100}, 12, 18, 12, 20, 6},
        {{"mobile", 5, 0.03, 160, 40, 100}, 3, 4, 3, 0, 6},
        {{"loss-free 5 Mbit/s", 5, 0, 40, 1, 50}, 3, 4, 4, 0, 6},
        // Slower than the bottom of 3 Mbit/s: the bitrate goes below it, to what the link carries.
        {{"loss-free 2 Mbit/s", 2, 0, 40, 1, 400}, 1, 1, 1, 0, 4},
        {{"2.5 Mbit/s, 3% loss", 2.5, 0.03, 160, 40, 400}, 1, 2, 1, 0, 4},
        {{"loss-free 2.8 Mbit/s", 2.8, 0, 40, 1, 400}, 2, 2, 2, 0, 4},
    };
    for (const auto& c : cases) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message() << c.link.name << " seed " << seed);
            auto run = runLink(c.link, 120, seed);
            // Not at the very start on a link that carries the starting rate.
            if (c.link.capacityMbps >= double(ZVAdaptiveBitrate::kStartMbps) * kOverhead) {
                EXPECT_NE(run.firstOverrun, 0);
            }
            EXPECT_LE(run.applied.front(), 4);
            std::vector<int64_t> tail(run.applied.begin() + 30, run.applied.end());
            EXPECT_GE(median(tail), c.settleLow);
            EXPECT_LE(median(tail), c.settleHigh);
            const int climbed = reaches(run, c.climbTo);
            EXPECT_GE(climbed, 0);
            EXPECT_LE(climbed, c.climbWithin);
            EXPECT_LE(run.overrunSeconds, c.maxOverrunSeconds) << ::testing::PrintToString(run.applied);
        }
    }
}

// A link that suddenly carries less: the first second that shows it (loss past the link's own,
// or a round trip grown past its jitter) cuts at once, and within a few seconds the bitrate
// fits the link again.
TEST(AdaptiveBitrate, ReactsToAShrinkingLinkWithinASecond) {
    struct Case {
        LinkModel link;  // before the change, at 20 Mbit/s
        double shrunkTo;
        int fitsWithin;  // seconds after the change until the bitrate fits (with its overhead)
    };
    const Case cases[] = {
        // A short queue: the overrun shows as loss.
        {{"short queue, 1% loss", 20, 0.01, 80, 2, 60}, 6, 5},
        // A long queue: no loss for seconds, only a growing round trip.
        {{"long queue, no loss", 20, 0, 40, 1, 3000}, 6, 5},
        {{"Wi-Fi falls back", 50, 0.005, 10, 4, 50}, 10, 5},
    };
    for (const auto& c : cases) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message() << c.link.name << " seed " << seed);
            constexpr int kChangeAt = 60;
            auto run = runLink(c.link, 80, seed, [&](int second, SimulatedLink& link) {
                if (second == kChangeAt) link.setCapacity(c.shrunkTo);
            });
            ASSERT_GT(run.applied[kChangeAt - 1], int64_t(c.shrunkTo)) << "the link was never filled";
            // The sample of the first second after the change decides the second after it.
            EXPECT_LT(run.applied[kChangeAt + 2], run.applied[kChangeAt]) << ::testing::PrintToString(run.applied);
            int fits = -1;
            for (int i = kChangeAt; i < int(run.applied.size()) && fits < 0; ++i) {
                if (double(run.applied[size_t(i)]) * kOverhead <= c.shrunkTo) fits = i - kChangeAt;
            }
            EXPECT_GE(fits, 0);
            EXPECT_LE(fits, c.fitsWithin) << ::testing::PrintToString(
                std::vector<int64_t>(run.applied.begin() + kChangeAt - 5, run.applied.end()));
        }
    }
}

// Single samples on a path whose baseline and background loss are known.
TEST(AdaptiveBitrate, OneSampleCutsWhenItStandsOutFromThePath) {
    struct Case {
        const char* name;
        double background;  // the path's smoothed loss
        double jitter;
        Counts counts;
        ZVAdaptiveBitrate::Action action;
        ZVAdaptiveBitrateReason reason;
        double estimate;
    };
    const Case cases[] = {
        {"2% loss on a clean path", 0, 0, lossy(0.02, 20, 40), ZVAdaptiveBitrate::decrease,
         ZVAdaptiveBitrateReason::loss, 22.5},  // max(0.75 x 30, 0.9 x 20), at most 30 - 5
        {"12% loss", 0, 0, lossy(0.12, 20, 40), ZVAdaptiveBitrate::decrease, ZVAdaptiveBitrateReason::heavyLoss,
         18},  // 0.6 x 30
        {"3% on a path that loses 2.5% anyway", 0.025, 0, lossy(0.03, 20, 40), ZVAdaptiveBitrate::hold,
         ZVAdaptiveBitrateReason::none, 30},
        {"7% on a path that loses 2.5%", 0.025, 0, lossy(0.07, 20, 40), ZVAdaptiveBitrate::decrease,
         ZVAdaptiveBitrateReason::loss, 22.5},
        // 5% of a slow stream's 60 fragments is within what 1.5% loss gives by chance.
        {"3 of 60 fragments on a path that loses 1.5%", 0.015, 0, Counts{57, 3, 30, 1, 1, 40},
         ZVAdaptiveBitrate::hold, ZVAdaptiveBitrateReason::none, 30},
        {"30 ms more round trip on a steady path", 0, 1, clean(20, 70), ZVAdaptiveBitrate::decrease,
         ZVAdaptiveBitrateReason::queue, 22.5},
        {"30 ms more on a path that wanders by 20", 0, 20, clean(20, 70), ZVAdaptiveBitrate::hold,
         ZVAdaptiveBitrateReason::none, 30},
        {"300 ms more", 0, 20, clean(20, 340), ZVAdaptiveBitrate::decrease, ZVAdaptiveBitrateReason::heavyQueue, 18},
        {"30 ms more while the stream uses a third of its budget", 0, 1, clean(10, 70), ZVAdaptiveBitrate::hold,
         ZVAdaptiveBitrateReason::none, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(50000);
        auto estimator = readyEstimator(30, clock);
        estimator.baselineRttMs = 40;
        estimator.lowestRttMs = 40;
        estimator.backgroundLoss = c.background;
        estimator.lossMeasured = true;
        estimator.jitterMs = c.jitter;
        clock.advance(5000);
        EXPECT_EQ(estimator.update(sampleAt(clock.now(), c.counts)), c.action);
        EXPECT_EQ(estimator.reason, c.reason);
        EXPECT_NEAR(estimator.estimateMbps, c.estimate, 1e-9);
        // The cut is on its way: the next bad second does not cut again.
        if (c.action == ZVAdaptiveBitrate::decrease) {
            clock.advance(1000);
            EXPECT_EQ(estimator.update(sampleAt(clock.now(), c.counts)), ZVAdaptiveBitrate::hold);
        }
    }
}

// At 3 Mbit/s the bitrate goes lower only where the path showed twice within four seconds that it
// carries less (a tenth lost, or the round trip grown by a whole queue, while less than 3 Mbit/s
// arrived), and then to what arrived; loss the path may give by itself, a quiet stream or a
// single bad second keep it at 3, and a new path starts again from 3 or more.
TEST(AdaptiveBitrate, GoesBelowThreeOnlyWhereThePathCarriesLess) {
    struct Case {
        const char* name;
        std::vector<Counts> seconds;  // one a second, from an estimate of 3
        int64_t applied;              // after the last
    };
    const Case cases[] = {
        {"two seconds of 15% loss, 1.8 arriving", {lossy(0.15, 1.8, 40), clean(1, 40), lossy(0.15, 1.8, 40)}, 1},
        {"two seconds of a 400 ms queue, 2.6 arriving", {clean(2.6, 440), clean(2.6, 440)}, 2},
        {"one second of 15% loss", {lossy(0.15, 1.8, 40), clean(1, 40), clean(1, 40), clean(1, 40)}, 3},
        {"15% loss five seconds apart",
         {lossy(0.15, 1.8, 40), clean(1, 40), clean(1, 40), clean(1, 40), clean(1, 40), lossy(0.15, 1.8, 40)},
         3},
        {"5% loss, 2 arriving", {lossy(0.05, 2, 40), lossy(0.05, 2, 40), lossy(0.05, 2, 40)}, 3},
        {"15% loss while 3.5 arrive", {lossy(0.15, 3.5, 40), lossy(0.15, 3.5, 40)}, 3},
        {"a 400 ms queue while the stream sends 1", {clean(1, 440), clean(1, 440)}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(50000);
        auto estimator = measuredPathEstimator(3, clock);
        for (const Counts& second : c.seconds) {
            clock.advance(1000);
            estimator.update(sampleAt(clock.now(), second));
        }
        EXPECT_EQ(estimator.appliedEstimate(), c.applied);
        estimator.forgetPath();
        EXPECT_EQ(estimator.appliedEstimate(), 3);
        EXPECT_EQ(estimator.floorMbps, 3);
    }
}

// An increase past the rate that congested the link is one step; when it meets congestion the
// bitrate goes straight back to where it was, and the next try waits twice as long.
TEST(AdaptiveBitrate, AFailedProbeFallsBackAndWaitsLonger) {
    FakeClock clock(50000);
    auto estimator = measuredPathEstimator(4, clock);
    estimator.limitMbps = 5;
    estimator.lastCongestedAt = uint32_t(clock.now());
    auto secondOf = [&](const Counts& counts) {
        clock.advance(1000);
        return estimator.update(sampleAt(clock.now(), counts));
    };
    std::vector<uint64_t> probes;
    for (int i = 0; i < 250; ++i) {
        const bool over = estimator.appliedEstimate() >= 5;
        auto action = secondOf(over ? lossy(0.15, 4, 40) : clean(4, 40));
        if (action == ZVAdaptiveBitrate::increase) {
            EXPECT_EQ(estimator.reason, ZVAdaptiveBitrateReason::probe);
            EXPECT_EQ(estimator.appliedEstimate(), 5);
            probes.push_back(clock.now() - 50000);
        }
        if (over) {
            // The second that shows the overrun takes it back.
            EXPECT_EQ(action, ZVAdaptiveBitrate::decrease);
            EXPECT_EQ(estimator.appliedEstimate(), 4);
        }
    }
    // 30 s after the congestion, then 60 s and 120 s after each failure (which came a second
    // after its probe).
    EXPECT_EQ(probes, (std::vector<uint64_t>{30000, 91000, 212000}));
}

// Below the rate that met congestion the bitrate recovers whether or not the stream fills its
// budget; past it, a stream that fills its budget shows that the path carries more and tries
// sooner, and on a path without a known limit only such a stream climbs.
TEST(AdaptiveBitrate, AStreamThatFillsItsBudgetProbesSooner) {
    struct Case {
        const char* name;
        double limit;
        bool busy;                   // the stream sends its whole budget, else 1 Mbit/s
        int seconds;
        std::vector<int64_t> rates;  // the applied bitrate, each change once
    };
    const Case cases[] = {
        // Recovers to 0.85 x 5 at once; probes past it 30 s after the congestion when busy (60 s
        // when not), and once that probe met none the limit is gone and the climb goes on.
        {"a known limit, a quiet stream", 5, false, 59, {3, 4}},
        {"a known limit, a quiet stream, a minute on", 5, false, 61, {3, 4, 5}},
        {"a known limit, a busy stream", 5, true, 40, {3, 4, 5, 6, 7, 9, 12}},
        {"no limit, a quiet stream", 0, false, 40, {3}},
        {"no limit, a busy stream", 0, true, 40, {3, 4, 5, 6, 7, 9, 12, 15, 19, 22}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(50000);
        auto estimator = measuredPathEstimator(3, clock);
        estimator.limitMbps = c.limit;
        estimator.lastCongestedAt = uint32_t(clock.now());
        std::vector<int64_t> rates{estimator.appliedEstimate()};
        for (int i = 0; i < c.seconds; ++i) {
            clock.advance(1000);
            estimator.update(sampleAt(clock.now(), clean(c.busy ? estimator.estimateMbps : 1, 40)));
            if (estimator.appliedEstimate() != rates.back()) rates.push_back(estimator.appliedEstimate());
        }
        EXPECT_EQ(rates, c.rates);
    }
}

TEST(AdaptiveBitrate, StartsLowAndCapsByAVeryLongFirstRoundTrip) {
    struct Case {
        int64_t ceiling;
        double rtt;
        double estimate;  // after the first sample
        bool cut;
    };
    const Case cases[] = {
        {22, 40, 4, false},       // the start: below what an unknown path carries
        {3, 40, 3, false},        // a ceiling below the start
        {22, 1000, 3, true},      // 2000 / 1000 = 2, never below 3
        {22, 8, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt);
        FakeClock clock(100000);
        auto estimator = ZVAdaptiveBitrate::starting(c.ceiling);
        EXPECT_EQ(estimator.update(sampleAt(clock.now(), clean(20, c.rtt))),
                  c.cut ? ZVAdaptiveBitrate::decrease : ZVAdaptiveBitrate::hold);
        EXPECT_DOUBLE_EQ(estimator.estimateMbps, c.estimate);
        EXPECT_EQ(estimator.reason, c.cut ? ZVAdaptiveBitrateReason::startCap : ZVAdaptiveBitrateReason::none);
    }
    // A ceiling that held the start down lifts it as far as the start when it rises; an
    // estimate that already moved stays; a lower ceiling caps it.
    auto held = ZVAdaptiveBitrate::starting(3);
    held.setCeiling(40);
    EXPECT_DOUBLE_EQ(held.estimateMbps, 4);
    auto moved = ZVAdaptiveBitrate::starting(3);
    moved.decreased = true;
    moved.setCeiling(40);
    EXPECT_DOUBLE_EQ(moved.estimateMbps, 3);
    moved.setCeiling(2);
    EXPECT_EQ(moved.ceilingMbps, 3);
    // A new path starts again from the start.
    auto fast = ZVAdaptiveBitrate::starting(22);
    fast.estimateMbps = 20;
    fast.limitMbps = 21;
    fast.forgetPath();
    EXPECT_DOUBLE_EQ(fast.estimateMbps, 4);
    EXPECT_DOUBLE_EQ(fast.limitMbps, 0);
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
        auto action = estimator.update(sampleAt(clock.now(), c.counts));
        EXPECT_EQ(estimator.ignoredCause, c.ignored);
        if (c.ignored != ZVAdaptiveSettleCause::none) {
            EXPECT_EQ(action, ZVAdaptiveBitrate::hold);
            EXPECT_EQ(estimator.reason, ZVAdaptiveBitrateReason::ignored);
            EXPECT_DOUBLE_EQ(estimator.estimateMbps, 30);
        }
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
    EXPECT_DOUBLE_EQ(estimator.estimateMbps, 30);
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

