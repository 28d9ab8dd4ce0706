// The sending half of the reliable data channel, driven on a fake clock with a recording link.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "peerlink/ZVReliableDataChannel.h"
#include "support/FakeClock.h"

using namespace corvessa;
using namespace corvessa::reliabledata;
using corvessa::testing::FakeClock;

namespace {

using Part = ZVReliableDataChannel::Part;

struct RecordingLink {
    struct Sent {
        uint8_t type;
        ZVBytes payload;
    };
    std::vector<Sent> sent;
    bool refuse = false;

    ZVReliableDataChannel::SendOperation op() {
        return [this](uint8_t type, ZVByteView payload) {
            if (refuse) return false;
            sent.push_back({type, ZVBytes(payload.begin(), payload.end())});
            return true;
        };
    }
    // Fragment indexes sent since the last call, in order.
    std::vector<size_t> take(uint64_t messageID = 0) {
        std::vector<size_t> indexes;
        for (auto& s : sent) {
            auto header = decodeFragment(s.payload);
            EXPECT_EQ(s.type, fragmentPacketType);
            if (header && (messageID == 0 || header->messageID == messageID)) indexes.push_back(header->offset / fragmentBytes);
        }
        sent.clear();
        return indexes;
    }
    std::vector<uint64_t> takeMessageIDs() {
        std::vector<uint64_t> ids;
        for (auto& s : sent) ids.push_back(decodeFragment(s.payload)->messageID);
        sent.clear();
        return ids;
    }
};

ZVBytes ack(uint64_t messageID, uint32_t prefix, uint64_t mask = 0, uint8_t channel = controllerChannel) {
    return encodeAcknowledgement({messageID, prefix, mask, channel});
}

ZVBytes pattern(size_t size, uint8_t seed = 1) {
    ZVBytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 31 + (i >> 8));
    return bytes;
}

std::vector<size_t> range(size_t from, size_t to) {
    std::vector<size_t> out;
    for (size_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

struct ChannelTest : ::testing::Test {
    FakeClock clock{1000};
    ZVReliableDataChannel channel{controllerChannel, 65536, std::nullopt, clock.fn()};
    RecordingLink link;

    void pump() { channel.pump(link.op()); }
};

TEST_F(ChannelTest, RefusesWhatCannotBeQueued) {
    EXPECT_FALSE(channel.send(0, {Part{pattern(10)}}));
    EXPECT_FALSE(channel.send(fileTag, {}));
    EXPECT_FALSE(channel.send(fileTag, {Part{pattern(10)}, Part{ZVBytes{}}}));
    EXPECT_FALSE(channel.send(fileTag, {Part{ZVBytes(1048577, 1)}}));
    std::vector<Part> tooMany(9, Part{ZVBytes(1048576, 1)});
    EXPECT_FALSE(channel.send(fileTag, tooMany));
    EXPECT_EQ(channel.statistics().queuedMessages, 0u);

    // Bulk data fills the queue up to the control reserve, never into it: a send that would
    // need it, all at once or one more byte, is refused, and so is the question.
    std::vector<Part> full(8, Part{ZVBytes(1048576, 1)});
    EXPECT_FALSE(channel.send(fileTag, full));
    full.pop_back();
    EXPECT_TRUE(channel.send(fileTag, full));
    EXPECT_FALSE(channel.send(fileTag, {Part{ZVBytes(1, 1)}}));
    EXPECT_FALSE(channel.hasRoomFor(1, ZVReliablePriority::bulk));
    // Control messages take the reserve, to the queue's last byte.
    EXPECT_TRUE(channel.hasRoomFor(1048576, ZVReliablePriority::control));
    EXPECT_TRUE(channel.send(clipboardTextTag, {Part{ZVBytes(1048576, 1), ZVReliablePriority::control}}));
    EXPECT_FALSE(channel.send(clipboardTextTag, {Part{ZVBytes(1, 1), ZVReliablePriority::control}}));
    auto statistics = channel.statistics();
    EXPECT_EQ(statistics.queuedMessages, 8u);
    EXPECT_EQ(statistics.queuedBytes, 8388608u);
}

TEST_F(ChannelTest, CutsMessagesIntoSlotsAndHonoursTheBulkLimits) {
    ZVBytes small = pattern(1130, 3), large = pattern(1048576, 9);
    ASSERT_TRUE(channel.send(fileTag, {Part{small}, Part{large}}));
    pump();
    // New data in queue order, up to the in-flight limit.
    ASSERT_EQ(link.sent.size(), ZVReliableDataChannel::bulkFragmentsInFlightLimit);
    auto first = decodeFragment(link.sent[0].payload), second = decodeFragment(link.sent[1].payload);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->messageID, 1u);
    EXPECT_EQ(first->length, 1129);
    EXPECT_EQ(second->offset, 1129u);
    EXPECT_EQ(second->length, 1);
    EXPECT_EQ(link.sent[1].payload.back(), small[1129]);
    EXPECT_EQ(first->channel, controllerChannel);
    link.sent.clear();
    pump();
    EXPECT_TRUE(link.sent.empty());  // nothing new until some of it is acknowledged

    // Repeats of what is overdue are not held back by the limit (past the span they wait longer).
    clock.advance(channel.retryTimeoutMilliseconds());
    pump();
    std::vector<size_t> expected = range(0, 2), within = range(0, 64);
    expected.insert(expected.end(), within.begin(), within.end());
    EXPECT_EQ(link.take(), expected);
    clock.advance(1);
    channel.receiveAcknowledgement(ack(1, 2));
    channel.receiveAcknowledgement(ack(2, 126));
    pump();
    EXPECT_EQ(link.take(2), range(126, 254));
    channel.receiveAcknowledgement(ack(2, 254));

    channel.applyBulkDecision(8, true, false, "queue", 0);
    pump();
    EXPECT_EQ(link.take(2), range(254, 262));
    channel.applyBulkDecision(256, true, false, "automatic", 0);
    uint32_t prefix = 262;
    for (int i = 0; i < 10; ++i) {
        channel.receiveAcknowledgement(ack(2, prefix));
        pump();
        prefix += uint32_t(link.take(2).size());
    }
    EXPECT_EQ(prefix, 929u);  // every fragment once
}

TEST_F(ChannelTest, ControlGoesFirstOneMessageAtATime) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(20 * 1129)}}));  // message 1, bulk
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(20 * 1129), ZVReliablePriority::control}}));  // 2
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(100), ZVReliablePriority::control}}));  // 3
    pump();
    auto ids = link.takeMessageIDs();
    ASSERT_EQ(ids.size(), 16u + 20u);
    // At most 16 control fragments, then bulk takes the rest of the pump; message 3 waits.
    EXPECT_TRUE(std::all_of(ids.begin(), ids.begin() + 16, [](uint64_t id) { return id == 2; }));
    EXPECT_TRUE(std::all_of(ids.begin() + 16, ids.end(), [](uint64_t id) { return id == 1; }));

    pump();
    EXPECT_EQ(link.take(2), range(16, 20));
    clock.advance(10);
    pump();  // message 2 is all in flight: nothing of message 3 yet, and bulk is not blocked
    EXPECT_TRUE(link.sent.empty());

    channel.receiveAcknowledgement(ack(2, 19));
    pump();
    EXPECT_TRUE(link.sent.empty());
    channel.receiveAcknowledgement(ack(2, 20));
    pump();
    EXPECT_EQ(link.takeMessageIDs(), std::vector<uint64_t>{3});
}

TEST_F(ChannelTest, BulkUsesThePumpWhenTheHeadControlMessageIsInFlight) {
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(500), ZVReliablePriority::control}}));
    pump();
    EXPECT_EQ(link.takeMessageIDs(), std::vector<uint64_t>{1});
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(3 * 1129)}}));
    clock.advance(10);
    pump();
    EXPECT_EQ(link.take(2), range(0, 3));
}

TEST_F(ChannelTest, SelectiveAcknowledgementLeavesOnlyTheGapsToRepeat) {
    bool completed = false;
    int completions = 0;
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(10 * 1129)}}, [&](bool ok) {
        completed = ok;
        ++completions;
    }));
    pump();
    link.sent.clear();
    channel.receiveAcknowledgement(ack(1, 3, 0b110));  // fragments 0, 1, 2, 4 and 5
    EXPECT_EQ(channel.statistics().fragmentsInFlight, 5u);
    clock.advance(channel.retryTimeoutMilliseconds());
    pump();
    EXPECT_EQ(link.take(), (std::vector<size_t>{3, 6, 7, 8, 9}));
    channel.receiveAcknowledgement(ack(1, 9));
    EXPECT_EQ(completions, 0);
    channel.receiveAcknowledgement(ack(1, 10));
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(completed);
    channel.receiveAcknowledgement(ack(1, 10));
    EXPECT_EQ(completions, 1);
    pump();
    EXPECT_EQ(channel.statistics().queuedMessages, 0u);
    EXPECT_EQ(channel.statistics().queuedBytes, 0u);
}

TEST_F(ChannelTest, HostileAcknowledgementsChangeNothing) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(3 * 1129)}}));
    pump();
    link.sent.clear();
    const ZVBytes hostile[] = {
        ack(1, 0, ~uint64_t(0) << 3),       // only bits past the last fragment
        ack(2, 3),                          // a message that was never queued
        ack(0, 3),                          // message ID 0
        ack(1, 3, 0, hostChannel),          // someone else's channel
        ack(1, 3, 0, 16),
        ZVBytes(20, 0),                     // too short
        [] { auto a = ack(1, 3); a.push_back(0); return a; }(),  // too long
    };
    for (const auto& payload : hostile) channel.receiveAcknowledgement(payload);
    auto statistics = channel.statistics();
    EXPECT_EQ(statistics.fragmentsInFlight, 3u);
    EXPECT_EQ(channel.pressureSnapshot().acknowledgedFragments, 0u);
    clock.advance(channel.retryTimeoutMilliseconds());
    pump();
    EXPECT_EQ(link.take(), range(0, 3));

    // A prefix far past the end counts as the whole message, and the mask past it as nothing.
    int completions = 0;
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(2 * 1129)}}, [&](bool) { ++completions; }));
    pump();
    channel.receiveAcknowledgement(ack(2, 0xFFFFFFFF, ~uint64_t(0)));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(channel.pressureSnapshot().acknowledgedFragments, 2u);
    channel.receiveAcknowledgement(ack(1, 1, ~uint64_t(0)));  // bits 0 and 1 name fragments 1 and 2
    EXPECT_EQ(channel.pressureSnapshot().acknowledgedFragments, 5u);
}

TEST_F(ChannelTest, RetransmissionTimeoutFollowsTheRoundTrip) {
    struct Case {
        const char* name;
        double hint;
        std::vector<uint64_t> samples;  // round trips of messages sent once
        uint64_t timeout;
    };
    const Case cases[] = {
        {"nothing known", 0, {}, 1000},
        {"ping hint 100 ms", 100, {}, 200},
        {"ping hint 80 ms stays at the floor", 80, {}, 200},
        {"ping hint 300 ms", 300, {}, 450},
        {"ping hint 5 s is capped", 5000, {}, 4000},
        {"first sample 30 ms: deviation 15", 0, {30}, 90},
        {"smoothed 30 ms, deviation near 8", 100, {30, 30, 30}, 70},
        {"zero round trip", 0, {0, 0, 0}, 40},
    };
    for (const auto& c : cases) {
        FakeClock caseClock{5000};
        ZVReliableDataChannel subject{controllerChannel, 16, std::nullopt, caseClock.fn()};
        RecordingLink caseLink;
        subject.setRoundTripHint(c.hint);
        uint64_t id = 1;
        for (uint64_t rtt : c.samples) {
            ASSERT_TRUE(subject.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
            subject.pump(caseLink.op());
            caseClock.advance(rtt);
            subject.receiveAcknowledgement(ack(id++, 1));
            subject.pump(caseLink.op());
        }
        EXPECT_EQ(subject.retryTimeoutMilliseconds(), c.timeout) << c.name;

        // The repeat comes exactly one time-out after the send.
        caseLink.sent.clear();
        ASSERT_TRUE(subject.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
        subject.pump(caseLink.op());
        caseClock.advance(c.timeout - 1);
        subject.pump(caseLink.op());
        EXPECT_EQ(caseLink.take().size(), 1u) << c.name;
        caseClock.advance(1);
        subject.pump(caseLink.op());
        EXPECT_EQ(caseLink.take().size(), 1u) << c.name;
    }
}

TEST_F(ChannelTest, TimeoutDoublesAtMostOncePerIntervalUpToFourSeconds) {
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
    std::vector<uint64_t> sends;
    for (uint64_t t = 0; t <= 20000; t += 10) {
        pump();
        if (!link.take().empty()) sends.push_back(clock.now() - 1000);
        clock.advance(10);
    }
    // 1000 ms, then 2000, then 4000 (capped) between sends.
    ASSERT_GE(sends.size(), 6u);
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < sends.size(); ++i) gaps.push_back(sends[i] - sends[i - 1]);
    EXPECT_EQ(gaps[0], 1000u);
    EXPECT_EQ(gaps[1], 2000u);
    EXPECT_EQ(gaps[2], 4000u);
    EXPECT_EQ(gaps[3], 4000u);
    EXPECT_EQ(channel.retryTimeoutMilliseconds(), 4000u);

}

TEST_F(ChannelTest, ARoundTripSampleTakesTheBackoffAway) {
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
    pump();
    clock.advance(50);
    channel.receiveAcknowledgement(ack(1, 1));
    EXPECT_EQ(channel.retryTimeoutMilliseconds(), 150u);  // 50 + max(40, 4 x 25)

    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
    for (int i = 0; i < 300; ++i) {
        pump();
        clock.advance(10);
    }
    EXPECT_EQ(channel.retryTimeoutMilliseconds(), 2400u);  // doubled four times
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(10)}}));
    link.sent.clear();
    pump();
    EXPECT_EQ(link.takeMessageIDs(), std::vector<uint64_t>{3});
    clock.advance(50);
    channel.receiveAcknowledgement(ack(3, 1));
    EXPECT_EQ(channel.retryTimeoutMilliseconds(), 125u);  // 50 + max(40, 4 x 18.75)
}

TEST_F(ChannelTest, FragmentsPastTheSpanWaitLongerAndRepeatOnlyOnce) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(70 * 1129)}}));
    pump();
    link.sent.clear();
    std::map<size_t, std::vector<uint64_t>> sends;
    for (uint64_t t = 10; t <= 30000; t += 10) {
        clock.advance(10);
        pump();
        for (size_t index : link.take()) sends[index].push_back(t);
    }
    // Fragment 0 is never acknowledged, so fragments 64 and up stay past the span.
    EXPECT_GE(sends[0].size(), 5u);
    for (size_t index = 64; index < 70; ++index) {
        ASSERT_EQ(sends[index].size(), 1u) << index;
        EXPECT_GE(sends[index][0], 3000u) << index;
    }
    EXPECT_EQ(sends[63].size(), sends[0].size());
}

TEST_F(ChannelTest, OnlyFragmentsSentOnceGiveRoundTripSamples) {
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
    pump();
    clock.advance(30);
    channel.receiveAcknowledgement(ack(1, 1));
    auto before = channel.pressureSnapshot();
    EXPECT_EQ(before.measuredRTTMilliseconds, 30);
    EXPECT_EQ(before.minimumRTTMilliseconds, 30);
    EXPECT_EQ(before.path.samples, 1u);

    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
    pump();
    clock.advance(channel.retryTimeoutMilliseconds());
    pump();
    EXPECT_EQ(link.take(2).size(), 2u);  // sent twice
    clock.advance(5);
    channel.receiveAcknowledgement(ack(2, 1));
    auto after = channel.pressureSnapshot();
    EXPECT_EQ(after.measuredRTTMilliseconds, 30);
    EXPECT_EQ(after.path.samples, 1u);
    EXPECT_EQ(after.retriedFragments, 1u);
    EXPECT_EQ(after.retransmittedFragments, 1u);
    EXPECT_EQ(after.sentFragments, 3u);
}

TEST_F(ChannelTest, AOneFragmentMessageSentOnceMeasuresTheRoundTripEvenWhenItsDeliveryIsRefused) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(24), ZVReliablePriority::control}}));
    pump();
    clock.advance(30);
    channel.receiveAcknowledgement(ack(1, 0));  // refused: the answer names nothing
    auto measured = channel.pressureSnapshot();
    EXPECT_EQ(measured.measuredRTTMilliseconds, 30);
    EXPECT_EQ(measured.path.samples, 1u);
    EXPECT_EQ(channel.retryTimeoutMilliseconds(), 90u);  // 30 + max(40, 4 x 15)

    // A second answer to the same send, and the answers to the repeat, measure nothing more.
    clock.advance(10);
    channel.receiveAcknowledgement(ack(1, 0));
    clock.advance(channel.retryTimeoutMilliseconds());
    pump();
    EXPECT_EQ(link.take(1).size(), 2u);
    clock.advance(500);
    channel.receiveAcknowledgement(ack(1, 0));
    channel.receiveAcknowledgement(ack(1, 1));
    EXPECT_EQ(channel.pressureSnapshot().path.samples, 1u);
    EXPECT_EQ(channel.pressureSnapshot().measuredRTTMilliseconds, 30);

    // A longer message's answer that names nothing is no sample either.
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(3 * 1129)}}));
    pump();
    clock.advance(20);
    channel.receiveAcknowledgement(ack(2, 0));
    EXPECT_EQ(channel.pressureSnapshot().path.samples, 1u);
}

TEST_F(ChannelTest, ARefusedSendStopsThePumpAndTheFragmentGoesNextTime) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(4 * 1129)}}));
    link.refuse = true;
    pump();
    EXPECT_EQ(channel.statistics().fragmentsInFlight, 0u);
    link.refuse = false;
    pump();
    EXPECT_EQ(link.take(), range(0, 4));

    // A send operation that throws counts as a refusal, not as a fragment in flight forever.
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(10)}}));
    channel.pump([](uint8_t, ZVByteView) -> bool { throw std::runtime_error("gone"); });
    pump();
    EXPECT_EQ(link.take(2), range(0, 1));
}

// A sender the full queue refused, or one that asked whether a send would be taken and heard
// no, is told when there is room again: once a pump let go of enough acknowledged bytes for
// what it wanted, and never when nobody wanted room.
TEST_F(ChannelTest, ASenderRefusedForWantOfRoomIsToldWhenThereIsRoom) {
    bool told = false;
    channel.setRoomListener([&] { told = true; });
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(1129)}}));
    pump();
    channel.receiveAcknowledgement(ack(link.takeMessageIDs().front(), 1));
    pump();
    EXPECT_FALSE(told);  // bytes let go, but nothing was refused

    struct {
        const char* name;
        std::function<bool()> offer;  // 2000 bytes sent, or the question whether they would be taken
    } ways[] = {
        {"a refused send", [&] { return channel.send(fileTag, {Part{pattern(2000), ZVReliablePriority::control}}); }},
        {"a question answered no", [&] { return channel.hasRoomFor(2000, ZVReliablePriority::control); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        channel.reset();
        link.takeMessageIDs();
        told = false;
        // Two one-fragment messages, then enough to fill the queue to its last byte (control
        // messages may use all of it).
        const auto control = ZVReliablePriority::control;
        ASSERT_TRUE(channel.send(fileTag, {Part{pattern(1129), control}, Part{pattern(1129), control}}));
        std::vector<Part> rest(7, Part{ZVBytes(1048576, 1), control});
        rest.push_back(Part{ZVBytes(1048576 - 2 * 1129, 1), control});
        ASSERT_TRUE(channel.send(fileTag, rest));
        EXPECT_FALSE(way.offer());
        pump();
        const uint64_t first = link.takeMessageIDs().front();
        EXPECT_FALSE(told);  // refused, and nothing acknowledged yet

        channel.receiveAcknowledgement(ack(first, 1));
        pump();
        EXPECT_FALSE(told);  // room for 1129 bytes, not for the 2000 wanted
        channel.receiveAcknowledgement(ack(first + 1, 1));
        EXPECT_FALSE(told);  // the acknowledged bytes are let go by the next pump
        pump();
        EXPECT_TRUE(told);
        EXPECT_TRUE(way.offer());
    }

    // After a reset nobody waits for room any more.
    EXPECT_FALSE(channel.send(fileTag, {Part{ZVBytes(1048576, 1)}}));
    channel.reset();
    told = false;
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(1129)}}));
    pump();
    channel.receiveAcknowledgement(ack(link.takeMessageIDs().front(), 1));
    pump();
    EXPECT_FALSE(told);
}

TEST_F(ChannelTest, PauseAndRateLimitHoldBulkButNeverControl) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(1048576)}}));
    channel.applyBulkDecision(256, true, true, "media", 0);
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
    pump();
    EXPECT_EQ(link.takeMessageIDs(), std::vector<uint64_t>{2});

    // 65536 bytes per second from a bucket that starts with one fragment's worth.
    channel.applyBulkDecision(8, true, false, "media", 65536);
    size_t sent = 0;
    for (int i = 0; i < 100; ++i) {
        pump();
        sent += link.take(1).size();
        clock.advance(10);
    }
    // About one second of the rate: 65536 / 1152 bytes per datagram, plus the starting fragment.
    EXPECT_GE(sent, 55u);
    EXPECT_LE(sent, 58u);
    auto settings = channel.bulkSettings();
    EXPECT_EQ(settings.reason, "media");
    EXPECT_EQ(settings.bytesPerSecond, 65536u);
    EXPECT_TRUE(settings.mediaActive);
}

TEST_F(ChannelTest, MeasuresTheBulkDeliveryRate) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(1048576)}}));
    channel.applyBulkDecision(8, false, false, "automatic", 0);
    uint32_t prefix = 0;
    for (int i = 0; i < 40; ++i) {
        pump();
        prefix += uint32_t(link.take().size());
        clock.advance(10);
        channel.receiveAcknowledgement(ack(1, prefix));
    }
    auto snapshot = channel.pressureSnapshot();
    // 8 fragments of 1129 bytes every 10 ms.
    EXPECT_NEAR(double(snapshot.measuredBulkBytesPerSecond), 903200.0, 903200.0 * 0.05);
    EXPECT_EQ(snapshot.acknowledgedBulkBytes, uint64_t(prefix) * 1129);
    EXPECT_TRUE(snapshot.bulkActive);
    EXPECT_EQ(snapshot.reliableQueueDepth, 1u);
    EXPECT_EQ(snapshot.oldestReliableItemMilliseconds, 400u);

    // A throttled transfer is not measured, and the old figure ages out after 15 s.
    channel.applyBulkDecision(8, true, false, "media", 0);
    clock.advance(15001);
    EXPECT_EQ(channel.pressureSnapshot().measuredBulkBytesPerSecond, 0u);
}

TEST_F(ChannelTest, ResetForgetsEverythingButTheMessageIDs) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(3000)}, Part{pattern(10)}}));
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
    pump();
    clock.advance(20);
    channel.receiveAcknowledgement(ack(1, 1));
    channel.applyBulkDecision(8, true, true, "loss", 100);
    link.sent.clear();
    channel.reset();
    auto statistics = channel.statistics();
    EXPECT_EQ(statistics.queuedMessages, 0u);
    EXPECT_EQ(statistics.queuedBytes, 0u);
    auto snapshot = channel.pressureSnapshot();
    EXPECT_EQ(snapshot.sentFragments, 0u);
    EXPECT_EQ(snapshot.path.samples, 0u);
    EXPECT_EQ(snapshot.measuredRTTMilliseconds, 0);
    auto settings = channel.bulkSettings();
    EXPECT_EQ(settings.fragmentWindow, 256);
    EXPECT_FALSE(settings.paused);
    EXPECT_EQ(settings.reason, "automatic");
    EXPECT_EQ(settings.bytesPerSecond, 0u);
    EXPECT_EQ(channel.retryTimeoutMilliseconds(), 1000u);

    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(10)}}));
    pump();
    EXPECT_EQ(link.takeMessageIDs(), std::vector<uint64_t>{4});
}

TEST_F(ChannelTest, AControlAttemptLimitDropsAStalledMessage) {
    ZVReliableDataChannel limited{hostChannel, 16, 3u, clock.fn()};
    std::vector<bool> results;
    ASSERT_TRUE(limited.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}},
                             [&](bool ok) { results.push_back(ok); }));
    for (int i = 0; i < 6500; ++i) {
        limited.pump(link.op());
        clock.advance(10);
    }
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_EQ(limited.statistics().queuedMessages, 0u);

    // Without a limit the message is repeated for as long as it takes.
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));
    for (int i = 0; i < 6100; ++i) {
        pump();
        clock.advance(10);
    }
    EXPECT_EQ(channel.statistics().queuedMessages, 1u);
}

TEST(ReliableDataChannel, QosEventLineText) {
    EXPECT_EQ(ZVReliableDataChannel::qosEventLine(128, true, false, "queue", 123456),
              R"({"type":"reliable-data-qos","queuedBytes":123456,"fragmentWindow":128,"mediaActive":true,"paused":false,"reason":"queue"})");
    EXPECT_EQ(ZVReliableDataChannel::qosEventLine(256, false, true, "automatic", 0),
              R"({"type":"reliable-data-qos","queuedBytes":0,"fragmentWindow":256,"mediaActive":false,"paused":true,"reason":"automatic"})");
}

TEST(ReliableDataChannel, RejectsChannelsOtherThanSeventeenAndEighteen) {
    EXPECT_THROW(ZVReliableDataChannel(16, 16, std::nullopt), std::invalid_argument);
    EXPECT_THROW(ZVReliableDataChannel(17, 0, std::nullopt), std::invalid_argument);
    EXPECT_NO_THROW(ZVReliableDataChannel(18, 1, std::nullopt));
}

// A link that takes whole runs of fragments and records each run; `accept` limits how many of
// the next run it takes.
struct BatchLink {
    std::vector<std::vector<FragmentHeader>> runs;
    std::optional<size_t> accept;

    ZVReliableDataChannel::BatchSendOperation op() {
        return [this](uint8_t type, std::span<const ZVByteView> payloads) -> size_t {
            EXPECT_EQ(type, fragmentPacketType);
            size_t taken = accept ? std::min(*accept, payloads.size()) : payloads.size();
            accept.reset();
            std::vector<FragmentHeader> run;
            for (ZVByteView payload : payloads) run.push_back(*decodeFragment(payload));
            runs.push_back(std::move(run));
            return taken;
        };
    }
    // (message ID, fragment index) of every run since the last call.
    std::vector<std::vector<std::pair<uint64_t, size_t>>> take() {
        std::vector<std::vector<std::pair<uint64_t, size_t>>> out;
        for (const auto& run : runs) {
            auto& fragments = out.emplace_back();
            for (const auto& header : run) fragments.emplace_back(header.messageID, header.offset / fragmentBytes);
        }
        runs.clear();
        return out;
    }
};

std::vector<std::pair<uint64_t, size_t>> fragmentsOf(uint64_t messageID, size_t from, size_t to) {
    std::vector<std::pair<uint64_t, size_t>> out;
    for (size_t i = from; i < to; ++i) out.emplace_back(messageID, i);
    return out;
}

TEST_F(ChannelTest, APumpStepSendsUpToFortyEightFragmentsTogether) {
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(300 * 1129)}}));                                      // 1, bulk
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(20 * 1129), ZVReliablePriority::control}}));  // 2
    BatchLink batches;
    channel.pump(batches.op());
    // Control first (at most 16 per pump), bulk fills the step; then bulk runs until 128 bulk
    // fragments are in flight.
    auto runs = batches.take();
    ASSERT_EQ(runs.size(), 3u);
    auto first = fragmentsOf(2, 0, 16);
    for (auto f : fragmentsOf(1, 0, 32)) first.push_back(f);
    EXPECT_EQ(runs[0], first);
    EXPECT_EQ(runs[1], fragmentsOf(1, 32, 80));
    EXPECT_EQ(runs[2], fragmentsOf(1, 80, 128));

    // Five acknowledged leave room for exactly five: fragments chosen in a step count against
    // the limit before they leave. The rest of the control message goes first in the same run.
    channel.receiveAcknowledgement(ack(1, 5));
    channel.pump(batches.op());
    runs = batches.take();
    ASSERT_EQ(runs.size(), 1u);
    auto expected = fragmentsOf(2, 16, 20);
    for (auto f : fragmentsOf(1, 128, 133)) expected.push_back(f);
    EXPECT_EQ(runs[0], expected);

    // A run the link takes only in part: the rest is chosen again by the next pump, and what
    // was refused never counted as in flight.
    channel.receiveAcknowledgement(ack(1, 21));
    batches.accept = 5;
    channel.pump(batches.op());
    runs = batches.take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], fragmentsOf(1, 133, 149));
    channel.pump(batches.op());
    runs = batches.take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], fragmentsOf(1, 138, 149));
    channel.pump(batches.op());
    EXPECT_TRUE(batches.take().empty());
    EXPECT_EQ(channel.pressureSnapshot().sentFragments, 20u + 128u + 5u + 5u + 11u);
}

// A worker that queues data pumps one step at once from its own thread; the owner's pumps send
// the rest. A message queued while the owner's pump holds the link is sent by that pump before
// it returns, even when that pump's last step was refused, not at the owner's next round.
TEST_F(ChannelTest, QueuedDataStartsAtOnceAndNeverWaitsForTheNextRound) {
    BatchLink worker, owner;
    channel.setQueuedListener([&] { channel.pumpIfIdle(worker.op()); });
    ASSERT_TRUE(channel.send(clipboardTextTag, {Part{pattern(3 * 1129), ZVReliablePriority::control}}));  // 1
    EXPECT_EQ(worker.take(), (std::vector<std::vector<std::pair<uint64_t, size_t>>>{fragmentsOf(1, 0, 3)}));
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(100 * 1129)}}));  // 2
    EXPECT_EQ(worker.take(), (std::vector<std::vector<std::pair<uint64_t, size_t>>>{fragmentsOf(2, 0, 16)}));
    channel.pump(owner.op());
    auto runs = owner.take();
    std::vector<std::pair<uint64_t, size_t>> rest;
    for (const auto& run : runs) rest.insert(rest.end(), run.begin(), run.end());
    EXPECT_EQ(rest, fragmentsOf(2, 16, 100));

    // The owner's link refuses a step; meanwhile another thread queues a control message, and
    // its one step finds the link held. The owner's pump sends it before returning.
    channel.receiveAcknowledgement(ack(1, 3));
    channel.receiveAcknowledgement(ack(2, 100));
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(2 * 1129)}}));  // 3, by the worker at once
    worker.take();
    bool queuedDuringSend = false;
    auto refusing = owner.op();
    ZVReliableDataChannel::BatchSendOperation busyLink = [&](uint8_t type, std::span<const ZVByteView> payloads) -> size_t {
        if (!queuedDuringSend) {
            queuedDuringSend = true;
            std::thread([&] {
                EXPECT_TRUE(channel.send(clipboardTextTag, {Part{pattern(10), ZVReliablePriority::control}}));  // 4
            }).join();
            return 0;
        }
        return refusing(type, payloads);
    };
    clock.advance(5000);  // message 3 is due again
    channel.pump(busyLink);
    EXPECT_TRUE(worker.take().empty());
    runs = owner.take();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().front(), std::make_pair(uint64_t(4), size_t(0)));
}

TEST_F(ChannelTest, OnlySilenceBacksTheTimeOutOffAndOnlyLossCountsAsRetries) {
    // A three-fragment message on a path measured at 30 ms twice (time-out 30 + 4 x 11.25), whose
    // fragment 2 stays unacknowledged for 900 ms while the peer answers as each case says.
    struct Case {
        const char* name;
        // The peer's answer after each send of fragment 2, if any: (prefix, mask).
        std::optional<std::pair<uint32_t, uint64_t>> answer;
        uint64_t timeoutAfter;
        uint64_t retried;  // counted as retries and retransmissions (loss)
        size_t repeats;
    };
    const Case cases[] = {
        // Its consumer is busy: the peer holds fragments 0-1 and says fragment 2 is missing.
        // Each repeat is answered the same way and comes one unchanged time-out after the last.
        {"refused: each answer passes over the last fragment", std::pair<uint32_t, uint64_t>{2, 0}, 75, 0, 11},
        // Nothing comes back after the first repeat (which followed the answer that passed over
        // fragment 2): the time-out doubles after each later one (75, 150, 300, 600).
        {"silence: no answer at all", std::nullopt, 600, 3, 4},
    };
    for (const auto& c : cases) {
        FakeClock caseClock{5000};
        ZVReliableDataChannel subject{controllerChannel, 16, std::nullopt, caseClock.fn()};
        RecordingLink caseLink;
        ASSERT_TRUE(subject.send(fileTag, {Part{pattern(10), ZVReliablePriority::control}}));
        subject.pump(caseLink.op());
        caseClock.advance(30);
        subject.receiveAcknowledgement(ack(1, 1));
        ASSERT_EQ(subject.retryTimeoutMilliseconds(), 90u) << c.name;

        ASSERT_TRUE(subject.send(fileTag, {Part{pattern(3 * 1129)}}));
        caseLink.sent.clear();
        subject.pump(caseLink.op());
        ASSERT_EQ(caseLink.take(2).size(), 3u) << c.name;
        caseClock.advance(30);
        subject.receiveAcknowledgement(ack(2, 2));  // 0 and 1 arrived; 2 is still on its way
        ASSERT_EQ(subject.retryTimeoutMilliseconds(), 75u) << c.name;
        size_t repeats = 0;
        for (int step = 0; step < 90; ++step) {
            caseClock.advance(10);
            subject.pump(caseLink.op());
            size_t sent = caseLink.take(2).size();
            repeats += sent;
            if (sent && c.answer) {
                caseClock.advance(1);
                subject.receiveAcknowledgement(ack(2, c.answer->first, c.answer->second));
            }
        }
        EXPECT_EQ(repeats, c.repeats) << c.name;
        EXPECT_EQ(subject.retryTimeoutMilliseconds(), c.timeoutAfter) << c.name;
        auto snapshot = subject.pressureSnapshot();
        EXPECT_EQ(snapshot.retriedFragments, c.retried) << c.name;
        EXPECT_EQ(snapshot.retransmittedFragments, c.retried) << c.name;

        // Delivered at last: a repeated fragment measures nothing.
        caseClock.advance(5);
        subject.receiveAcknowledgement(ack(2, 3));
        auto after = subject.pressureSnapshot();
        EXPECT_EQ(after.measuredRTTMilliseconds, 30) << c.name;
        EXPECT_EQ(after.path.samples, 2u) << c.name;
    }
}

TEST_F(ChannelTest, ARefusedFragmentThatIsDeliveredWithoutARepeatGivesNoRoundTripSample) {
    // The peer's consumer refused the message, then took it once its work finished: the final
    // answer comes 400 ms after the only send of the last fragment.
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(2 * 1129)}}));
    pump();
    clock.advance(20);
    channel.receiveAcknowledgement(ack(1, 1));  // fragment 0; fragment 1 refused
    EXPECT_EQ(channel.pressureSnapshot().measuredRTTMilliseconds, 20);
    clock.advance(400);
    channel.receiveAcknowledgement(ack(1, 2));
    auto snapshot = channel.pressureSnapshot();
    EXPECT_EQ(snapshot.measuredRTTMilliseconds, 20);
    EXPECT_EQ(snapshot.path.samples, 1u);
    pump();
    EXPECT_EQ(channel.statistics().queuedMessages, 0u);

    // Without an answer in between, the last fragment's acknowledgement is a sample.
    ASSERT_TRUE(channel.send(fileTag, {Part{pattern(2 * 1129)}}));
    pump();
    clock.advance(20);
    channel.receiveAcknowledgement(ack(2, 2));
    EXPECT_EQ(channel.pressureSnapshot().path.samples, 2u);
}

}  // namespace
