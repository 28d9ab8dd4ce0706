// The small objects between capture and encoder: latest-frame mailbox, capture cadence,
// encode-timing tracker with its type-34 payload, resume presentation time, keyframe control.
#include <gtest/gtest.h>

#include <cmath>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "host/media/ZVCaptureCadence.h"
#include "host/media/ZVEncodeTimingTracker.h"
#include "host/media/ZVHostKeyframeState.h"
#include "host/media/ZVLatestFrameMailbox.h"

using namespace corvessa;
using platform::MediaTime;

TEST(LatestFrameMailbox, KeepsOnlyTheNewestAndRunsOneDrain) {
    ZVLatestFrameMailbox<int> mailbox;
    auto first = mailbox.offer(1);
    EXPECT_TRUE(first.accepted && first.drainStarted && !first.replaced);
    auto second = mailbox.offer(2);
    EXPECT_TRUE(second.accepted && second.replaced && !second.drainStarted);
    EXPECT_TRUE(mailbox.hasPending());
    EXPECT_EQ(mailbox.take(), 2);
    // The drain is still running until a take finds nothing: an offer now starts no new one.
    EXPECT_FALSE(mailbox.offer(3).drainStarted);
    EXPECT_EQ(mailbox.take(), 3);
    EXPECT_EQ(mailbox.take(), std::nullopt);
    EXPECT_TRUE(mailbox.offer(4).drainStarted);
    mailbox.close();
    EXPECT_FALSE(mailbox.hasPending());
    EXPECT_FALSE(mailbox.offer(5).accepted);
    EXPECT_EQ(mailbox.take(), std::nullopt);
}

TEST(CaptureCadence, PassesOneFramePerSlotAlignedToTheFirst) {
    ZVCaptureCadence cadence(60, 30, true);
    std::vector<int> passed;
    for (int i = 0; i < 12; ++i) {
        if (cadence.accept(MediaTime::make(i, 60))) passed.push_back(i);
    }
    EXPECT_EQ(passed, (std::vector<int>{0, 2, 4, 6, 8, 10}));
    // The same time again, and time going backwards, are refused.
    EXPECT_FALSE(cadence.accept(MediaTime::make(10, 60)));
    EXPECT_FALSE(cadence.accept(MediaTime::make(3, 60)));
    EXPECT_FALSE(cadence.accept(MediaTime::invalid()));

    ZVCaptureCadence gap(60, 30, true);
    EXPECT_TRUE(gap.accept(MediaTime::make(0, 1)));
    EXPECT_TRUE(gap.accept(MediaTime::make(1, 2)));  // slot 15
    EXPECT_EQ(gap.nextSlot(), 16);
    // Nanosecond stamps of a 60 Hz stream keep the same one-in-two pattern.
    ZVCaptureCadence real(60, 30, true);
    int count = 0;
    for (int i = 0; i < 60; ++i) count += real.accept(MediaTime::make(int64_t(i) * 16666667, 1000000000));
    EXPECT_EQ(count, 30);
    ZVCaptureCadence open(30, 30, false);
    EXPECT_TRUE(open.accept(MediaTime::invalid()));
}

TEST(EncodeTimingTracker, TokensReportsAndReset) {
    ZVEncodeTimingTracker tracker;
    ZVVideoDeliveryStamp stamp{3, 4};
    uint64_t first = tracker.begin(0, stamp);
    for (int i = 1; i < 128; ++i) tracker.begin(uint64_t(i), stamp);
    EXPECT_EQ(tracker.pendingCount(), 128u);
    tracker.begin(200, stamp);  // evicts the oldest
    EXPECT_EQ(tracker.complete(first, 1000), std::nullopt);
    EXPECT_EQ(tracker.complete(0, 1000), std::nullopt);

    ZVEncodeTimingTracker reports;
    uint64_t a = reports.begin(1'000'000'000, stamp);
    uint64_t b = reports.begin(1'100'000'000, stamp);
    auto done = reports.complete(a, 1'012'500'000);
    ASSERT_TRUE(done && done->report);
    EXPECT_DOUBLE_EQ(done->report->milliseconds, 12.5);
    EXPECT_EQ(done->stamp, stamp);
    auto soon = reports.complete(b, 1'412'500'000);  // 0.4 s after the last report
    ASSERT_TRUE(soon);
    EXPECT_FALSE(soon->report);
    uint64_t late = reports.begin(3'000'000'000, stamp);
    uint64_t stale = reports.begin(3'000'000'000, stamp);
    auto third = reports.complete(late, 3'001'000'000);
    ASSERT_TRUE(third && third->report);
    reports.reset();
    EXPECT_EQ(reports.complete(stale, 3'002'000'000), std::nullopt);
    // A report scheduled before the reset is not sent after it.
    int sent = 0;
    reports.deliverEncodeTime(1.0, third->report->generation, [] { return true; },
                              [&](const std::array<uint8_t, 4>&) { ++sent; });
    EXPECT_EQ(sent, 0);
    uint64_t fresh = reports.begin(4'000'000'000, stamp);
    auto current = reports.complete(fresh, 4'002'000'000);
    ASSERT_TRUE(current && current->report);
    std::array<uint8_t, 4> payload{};
    reports.deliverEncodeTime(12.5, current->report->generation, [] { return true; },
                              [&](const std::array<uint8_t, 4>& bytes) { payload = bytes, ++sent; });
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(payload, (std::array<uint8_t, 4>{0x00, 0x00, 0x48, 0x41}));
}

TEST(EncodeTimingTracker, PayloadAndResumeTime) {
    struct Case {
        double ms;
        bool sent;
    };
    for (const auto& c : {Case{0, true}, Case{12.5, true}, Case{60000, true}, Case{60000.5, false}, Case{-1, false},
                          Case{NAN, false}, Case{INFINITY, false}}) {
        auto payload = encodeTimePayload(c.ms);
        EXPECT_EQ(payload.has_value(), c.sent) << c.ms;
    }
    MediaTime resumed = resumePresentationTime(MediaTime::make(10, 1), 1'000'000'000, 1'040'000'000);
    EXPECT_EQ(resumed.timescale, 1000000000);
    EXPECT_EQ(resumed.value, 10'040'000'000);
    EXPECT_EQ(resumePresentationTime(std::nullopt, std::nullopt, 5), MediaTime::zero());
    // A submission not before now still moves the time on by 1 ns.
    EXPECT_EQ(resumePresentationTime(MediaTime::make(1, 1), 50, 50).value, 1'000'000'001);
}

TEST(KeyframeState, SpacingRules) {
    struct Case {
        double rtt;
        uint64_t gate, request;
    };
    for (const auto& c : {Case{0, 500, 0}, Case{100, 500, 155}, Case{400, 600, 530}, Case{1000, 1500, 1280},
                          Case{2000, 2000, 2000}, Case{-5, 500, 0}, Case{NAN, 500, 0}}) {
        EXPECT_EQ(keyframeSpacingMs(c.rtt), c.gate) << c.rtt;
        EXPECT_EQ(requestSpacingMs(c.rtt), c.request) << c.rtt;
    }
}

// A controller that asks for a keyframe ten times a second (a lossy path raises a request after
// every loss): toward a controller that announced repair, while the encoder sweeps its
// one-second refresh, the requests between two keyframes coalesce into one keyframe a refresh
// period after the last; without a refresh, or toward a controller that never announced
// repair, the spacing alone applies; a long round trip spaces them further.
TEST(KeyframeState, ControllerRequestsWithinARefreshPeriodCoalesce) {
    struct Case {
        const char* name;
        bool repair;
        uint64_t refreshPeriod;
        double rtt;
        std::vector<uint64_t> forced;  // ms
    };
    const Case cases[] = {
        {"one-second refresh", true, 1000, 0, {0, 1000, 2000, 3000}},
        {"one-second refresh, 100 ms round trip", true, 1000, 100, {0, 1000, 2000, 3000}},
        {"no refresh", true, 0, 0, {0, 500, 1000, 1500, 2000, 2500, 3000}},
        {"one-second refresh, 1 s round trip", true, 1000, 1000, {0, 1500, 3000}},
        {"one-second refresh, no repair announced", false, 1000, 0, {0, 500, 1000, 1500, 2000, 2500, 3000}},
        {"no repair announced, 1 s round trip", false, 1000, 1000, {0, 1500, 3000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVHostKeyframeState state;
        state.repairAnnounced = c.repair;
        state.refreshPeriodMs = c.refreshPeriod;
        state.smoothedRTTMs = state.requestRTTMs = c.rtt;
        std::optional<double> lastSent;
        std::vector<uint64_t> forced;
        for (uint64_t now = 0; now <= 3000; now += 10) {  // a frame every 10 ms
            if (now % 100 == 50) state.recordControllerRequest(1, now, lastSent, false);
            if (state.shouldForceKeyframe(now)) {
                forced.push_back(now);
                state.noteEncodedKeyframe(now);
                lastSent = double(now) + 5;  // it left at once
            }
        }
        EXPECT_EQ(forced, c.forced);
    }
}

// Whatever a controller sends (requests, resumes, both at once, on every frame) passes one gate;
// what the host needs for itself (a new encoder, a refused encode call) does not wait for it.
// After a resume nothing goes until the keyframe. A frame every 10 ms on a simulated clock; the
// encoder's output follows 20 ms after a forced keyframe.
TEST(KeyframeState, EverythingAControllerCausesPassesOneGate) {
    enum Event { request = 1, resume = 2, priority = 4 };
    struct Case {
        const char* name;
        bool repair;
        std::function<int(uint64_t)> events;  // what happens at a time, before its frame
        std::vector<uint64_t> forced;         // ms
        std::vector<uint64_t> held;           // frames not sent, as ranges [from, to)
    };
    const Case cases[] = {
        {"request on every frame", false, [](uint64_t) { return request; }, {0, 520, 1040, 1560}, {}},
        {"resume on every frame", false, [](uint64_t now) { return now > 0 ? resume : 0; }, {0, 520, 1040, 1560},
         {10, 520, 530, 1040, 1050, 1560, 1570, 2000}},
        {"requests and resumes", false, [](uint64_t now) { return request | (now % 300 == 0 ? resume : 0); },
         {0, 520, 1040, 1560}, {300, 520, 600, 1040, 1200, 1560, 1800, 2000}},
        {"repair announced", true, [](uint64_t) { return request; }, {0, 1020}, {}},
        {"the host's own keyframes", false,
         [](uint64_t now) { return request | (now == 100 || now == 700 ? priority : 0); },
         {0, 100, 620, 700, 1220, 1740}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVHostKeyframeState state;
        state.repairAnnounced = c.repair;
        state.refreshPeriodMs = 1000;
        std::vector<uint64_t> forced, held;
        std::optional<uint64_t> encoding;
        bool holding = false;
        for (uint64_t now = 0; now <= 2000; now += 10) {
            int events = c.events(now);
            if (events & request) state.recordControllerRequest(1, now, std::nullopt, false);
            if (events & resume) state.recordResume();
            if (events & priority) state.priorityPending = true;
            if (encoding && now >= *encoding + 20) {
                state.noteEncodedKeyframe(now);
                encoding.reset();
            }
            bool key = state.shouldForceKeyframe(now);
            if (key) {
                forced.push_back(now);
                encoding = now;
            }
            bool send = key || !state.resumePending;
            if (send == holding) {
                held.push_back(now);
                holding = !send;
            }
        }
        if (holding) held.push_back(2000);
        EXPECT_EQ(forced, c.forced);
        EXPECT_EQ(held, c.held);
    }
}

TEST(KeyframeState, RequestsGateAndStaleness) {
    // The first frame is forced; a controller request then waits for the spacing.
    ZVHostKeyframeState state;
    EXPECT_TRUE(state.shouldForceKeyframe(1000));
    state.noteEncodedKeyframe(1010);
    EXPECT_FALSE(state.shouldForceKeyframe(1020));
    state.recordControllerRequest(1, 1100, std::nullopt, false);
    EXPECT_TRUE(state.controllerPending);
    EXPECT_FALSE(state.shouldForceKeyframe(1400));
    EXPECT_FALSE(state.shouldForceKeyframe(1509));
    EXPECT_TRUE(state.shouldForceKeyframe(1510));
    EXPECT_EQ(state.honoured, 1u);

    // A request while a keyframe waits in the worker is stale and clears nothing.
    ZVHostKeyframeState queued;
    queued.priorityPending = false;
    queued.controllerPending = true;
    queued.recordControllerRequest(2, 5000, std::nullopt, true);
    EXPECT_EQ(queued.stale, 1u);
    EXPECT_TRUE(queued.controllerPending);
    EXPECT_EQ(queued.reasons, (std::array<uint64_t, 4>{0, 0, 1, 0}));

    // With a round trip: 300 ms after a keyframe finished sending (spacing 155 ms) is accepted.
    ZVHostKeyframeState rtt;
    rtt.priorityPending = false;
    rtt.requestRTTMs = 100;
    rtt.smoothedRTTMs = 100;
    rtt.lastEncodedAtMs = 10000;
    rtt.recordControllerRequest(1, 10300, 10000.0, false);
    EXPECT_TRUE(rtt.controllerPending);
    EXPECT_FALSE(rtt.shouldForceKeyframe(10400));
    EXPECT_TRUE(rtt.shouldForceKeyframe(10500));
    // 600 ms after that forced keyframe, none sent since: still on its way, stale; at 1000 ms not.
    rtt.recordControllerRequest(9, 11100, 10000.0, false);
    EXPECT_EQ(rtt.stale, 1u);
    EXPECT_FALSE(rtt.controllerPending);
    rtt.recordControllerRequest(9, 11500, 10000.0, false);
    EXPECT_TRUE(rtt.controllerPending);
    EXPECT_EQ(rtt.reasons[0], 2u);  // reason 9 counts as 0
    // A request right after a keyframe left (within 155 ms) may predate it: stale.
    ZVHostKeyframeState justSent;
    justSent.priorityPending = false;
    justSent.requestRTTMs = 100;
    justSent.recordControllerRequest(1, 20100, 20000.0, false);
    EXPECT_EQ(justSent.stale, 1u);
    // A priority request wins at once and counts a pending controller request as honoured.
    ZVHostKeyframeState both;
    both.priorityPending = true;
    both.controllerPending = true;
    both.lastEncodedAtMs = 100;
    EXPECT_TRUE(both.shouldForceKeyframe(101));
    EXPECT_EQ(both.honoured, 1u);
    EXPECT_FALSE(both.controllerPending);
    // The encoded time never moves backwards.
    both.noteEncodedKeyframe(50);
    EXPECT_EQ(both.lastEncodedAtMs, 100u);
}
