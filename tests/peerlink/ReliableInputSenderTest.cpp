#include <gtest/gtest.h>

#include <vector>

#include "common/LittleEndian.h"
#include "peerlink/ZVReliableInputSender.h"
#include "support/FakeClock.h"

using namespace corvessa;
using namespace corvessa::testing;

namespace {

struct Sent { uint8_t type; ZVBytes payload; uint64_t at; };

class RecordingSender : public ZVDatagramSender {
public:
    explicit RecordingSender(const FakeClock& clock) : clock_(clock) {}
    void sendApplicationDatagram(uint8_t type, ZVByteView payload) override {
        sent.push_back({type, ZVBytes(payload.begin(), payload.end()), clock_.now()});
        if (failing) throw ZVWireError::socketFailure("refused");
    }
    // Sequence numbers of the type-21 datagrams, in sending order.
    std::vector<uint32_t> numbered() const {
        std::vector<uint32_t> out;
        for (const auto& s : sent) if (s.type == 21) out.push_back(loadLE32(s.payload.data()));
        return out;
    }
    std::vector<Sent> sent;
    bool failing = false;
private:
    const FakeClock& clock_;
};

ZVBytes record(uint32_t kind, uint8_t byte13 = 0, uint32_t a = 0) {
    ZVBytes r(16, 0);
    storeLE32(r.data(), kind);
    storeLE32(r.data() + 4, a);
    r[13] = byte13;
    return r;
}

ZVBytes ack(uint32_t sequence) {
    ZVBytes out;
    appendLE32(out, sequence);
    return out;
}

struct Fixture {
    FakeClock clock{5000};
    RecordingSender transport{clock};
    ZVReliableInputSender sender{transport, clock.fn()};
};

}  // namespace

TEST(ReliableInputSender, WhichRecordsAreNumbered) {
    struct Case { ZVBytes record; bool numbered; };
    const std::vector<Case> cases = {
        {record(1), true}, {record(2), true}, {record(3), true}, {record(5), true}, {record(7), true},
        {record(4), false}, {record(4, 1), true}, {record(4, 2), false}, {record(0), false},
        {record(6), false}, {record(8), false}, {ZVBytes(15, 1), false}};
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(ZVReliableInputSender::requiresReliability(cases[i].record), cases[i].numbered) << i;
        Fixture f;
        if (cases[i].record.size() != 16) continue;
        EXPECT_TRUE(f.sender.submit(cases[i].record));
        ASSERT_EQ(f.transport.sent.size(), 1u);
        EXPECT_EQ(f.transport.sent[0].type, cases[i].numbered ? 21 : 16) << i;
        ZVBytes expected = cases[i].numbered ? ack(1) : ZVBytes();
        expected.insert(expected.end(), cases[i].record.begin(), cases[i].record.end());
        EXPECT_EQ(f.transport.sent[0].payload, expected);
    }
}

TEST(ReliableInputSender, RefusesWrongLengthsWhileSuspendedAndWhenFull) {
    Fixture f;
    EXPECT_FALSE(f.sender.submit(ZVBytes(15, 1)));
    EXPECT_FALSE(f.sender.submit(ZVBytes(17, 1)));

    f.sender.setSuspended(true);
    EXPECT_FALSE(f.sender.submit(record(1)));
    EXPECT_FALSE(f.sender.submit(record(4)));
    EXPECT_TRUE(f.transport.sent.empty());
    f.sender.setSuspended(false);

    for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.sender.submit(record(1, 0, uint32_t(i))));
    EXPECT_FALSE(f.sender.submit(record(2)));
    f.transport.sent.clear();
    EXPECT_TRUE(f.sender.submit(record(4)));  // pointer motion still goes out
    ASSERT_EQ(f.transport.sent.size(), 1u);
    EXPECT_EQ(f.transport.sent[0].type, 16);
    EXPECT_EQ(f.sender.snapshot().pending, 256u);

    f.transport.failing = true;
    EXPECT_FALSE(f.sender.submit(record(4)));  // a failed unnumbered send
}

TEST(ReliableInputSender, NumberingSkipsZeroAndRestartsAfterReset) {
    Fixture f;
    f.sender.setNextSequenceForTesting(0xFFFFFFFE);
    for (int i = 0; i < 3; ++i) f.sender.submit(record(1));
    EXPECT_EQ(f.transport.numbered(), (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 1}));
    auto before = f.sender.snapshot();
    EXPECT_EQ(before.sentAttempts, 3u);

    f.sender.reset();
    auto after = f.sender.snapshot();
    EXPECT_EQ(after.pending, 0u);
    EXPECT_EQ(after.oldestAgeMilliseconds, 0u);
    EXPECT_EQ(after.sentAttempts, 0u);
    EXPECT_EQ(after.retryAttempts, 0u);
    f.transport.sent.clear();
    f.sender.submit(record(1));
    EXPECT_EQ(f.transport.numbered(), std::vector<uint32_t>{1});
}

TEST(ReliableInputSender, ResendScheduleAndCounters) {
    Fixture f;
    f.sender.submit(record(1));
    for (int ms = 0; ms < 500; ++ms) {
        f.clock.advance(1);
        f.sender.pump();
    }
    std::vector<uint64_t> times;
    for (const auto& s : f.transport.sent) times.push_back(s.at - 5000);
    EXPECT_EQ(times, (std::vector<uint64_t>{0, 20, 40, 60, 80, 100, 120, 140, 240, 340, 440}));
    auto snapshot = f.sender.snapshot();
    EXPECT_EQ(snapshot.sentAttempts, 11u);
    EXPECT_EQ(snapshot.retryAttempts, 10u);
    EXPECT_EQ(snapshot.oldestAgeMilliseconds, 500u);

    // On the application's 10 ms pump a resend waits for the next tick after it falls due.
    Fixture g;
    g.clock.advance(3);
    g.sender.submit(record(2));
    for (int tick = 0; tick < 30; ++tick) {
        g.clock.advance(10 - (tick == 0 ? 3 : 0));
        g.sender.pump();
    }
    times.clear();
    for (const auto& s : g.transport.sent) times.push_back(s.at - 5000);
    EXPECT_EQ(times, (std::vector<uint64_t>{3, 30, 50, 70, 90, 110, 130, 150, 250}));

    // Acknowledged: no more sends, nothing pending.
    g.sender.receiveAcknowledgement(ack(1));
    g.transport.sent.clear();
    g.clock.advance(1000);
    g.sender.pump();
    EXPECT_TRUE(g.transport.sent.empty());
    EXPECT_EQ(g.sender.snapshot().oldestAgeMilliseconds, 0u);
}

TEST(ReliableInputSender, AFailedSendWaitsForItsInterval) {
    Fixture f;
    f.transport.failing = true;
    EXPECT_TRUE(f.sender.submit(record(1)));  // numbered: queued, the failure is absorbed
    f.transport.failing = false;
    f.clock.advance(19);
    f.sender.pump();
    EXPECT_EQ(f.transport.sent.size(), 1u);
    f.clock.advance(1);
    f.sender.pump();
    EXPECT_EQ(f.transport.sent.size(), 2u);
}

TEST(ReliableInputSender, OnePumpLooksAtTheFirst64Places) {
    Fixture f;
    for (uint32_t i = 0; i < 100; ++i) f.sender.submit(record(1, 0, i));
    auto numbered = f.transport.numbered();
    ASSERT_EQ(numbered.size(), 64u);
    EXPECT_EQ(numbered.back(), 64u);

    // An acknowledged hole behind the head still takes a place: 65 stays unsent.
    f.transport.sent.clear();
    f.sender.receiveAcknowledgement(ack(2));
    EXPECT_TRUE(f.transport.sent.empty());
    // Acknowledging the head trims the order past the hole: 65 and 66 go out at once.
    f.sender.receiveAcknowledgement(ack(1));
    EXPECT_EQ(f.transport.numbered(), (std::vector<uint32_t>{65, 66}));

    // Unknown numbers and wrong lengths change nothing.
    f.transport.sent.clear();
    f.sender.receiveAcknowledgement(ack(1000));
    f.sender.receiveAcknowledgement(ZVBytes{3, 0, 0});
    f.sender.receiveAcknowledgement(ZVBytes{3, 0, 0, 0, 0});
    EXPECT_TRUE(f.transport.sent.empty());
    EXPECT_EQ(f.sender.snapshot().pending, 98u);

    // Twenty milliseconds later the whole window is due again: 3 to 66.
    f.clock.advance(20);
    f.sender.pump();
    numbered = f.transport.numbered();
    ASSERT_EQ(numbered.size(), 64u);
    EXPECT_EQ(numbered.front(), 3u);
    EXPECT_EQ(numbered.back(), 66u);
}

TEST(ReliableInputSender, AfterAReconnectRecordsWaitBehindTheNewFirst) {
    Fixture f;
    f.sender.submit(record(1));
    f.sender.suspendAndReset();
    EXPECT_FALSE(f.sender.submit(record(1)));
    f.sender.setSuspended(false);
    f.transport.sent.clear();
    for (int i = 0; i < 3; ++i) f.sender.submit(record(1, 0, uint32_t(i)));
    EXPECT_EQ(f.transport.numbered(), std::vector<uint32_t>{1});
    f.sender.receiveAcknowledgement(ack(1));
    EXPECT_EQ(f.transport.numbered(), (std::vector<uint32_t>{1, 2, 3}));
}
