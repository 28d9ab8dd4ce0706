#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/LittleEndian.h"
#include "host/app/ZVReliableInputReceiver.h"
#include "peerlink/ZVReliableInputSender.h"
#include "support/FakeClock.h"
#include "support/LossyLink.h"

using namespace corvessa;
using namespace corvessa::testing;

namespace {

using Record = ZVReliableInputReceiver::Record;

class RecordingSender : public ZVDatagramSender {
public:
    void sendApplicationDatagram(uint8_t type, ZVByteView payload) override {
        EXPECT_EQ(type, 22);
        acknowledged.push_back(loadLE32(payload.data()));
        EXPECT_EQ(payload.size(), 4u);
        if (failing) throw ZVWireError::socketFailure("refused");
    }
    std::vector<uint32_t> acknowledged;
    bool failing = false;
};

Record keyRecord(uint32_t code) {
    Record r{};
    storeLE32(r.data(), 1);
    storeLE32(r.data() + 4, code);
    return r;
}

ZVBytes payload(uint32_t sequence, const Record& record) {
    ZVBytes out(4 + record.size());
    storeLE32(out.data(), sequence);
    std::copy(record.begin(), record.end(), out.begin() + 4);
    return out;
}

ZVBytes payload(uint32_t sequence) { return payload(sequence, keyRecord(sequence)); }

struct Fixture {
    FakeClock clock{10000};
    RecordingSender transport;
    ZVReliableInputReceiver receiver{transport, clock.fn()};
};

}  // namespace

TEST(ReliableInputReceiver, DeliversInOrderOnceAndAnswersEverything) {
    Fixture f;
    EXPECT_TRUE(f.receiver.accept(payload(3)).empty());
    auto first = f.receiver.accept(payload(1));
    EXPECT_EQ(first, std::vector<Record>{keyRecord(1)});
    auto rest = f.receiver.accept(payload(2));
    EXPECT_EQ(rest, (std::vector<Record>{keyRecord(2), keyRecord(3)}));
    EXPECT_TRUE(f.receiver.accept(payload(2)).empty());  // a late duplicate
    EXPECT_TRUE(f.receiver.accept(payload(3)).empty());
    EXPECT_EQ(f.transport.acknowledged, (std::vector<uint32_t>{3, 1, 2, 2, 3}));
    EXPECT_EQ(f.receiver.expected(), 4u);

    // 255 ahead is held; 256 ahead is dropped without an answer; other lengths likewise.
    f.transport.acknowledged.clear();
    EXPECT_TRUE(f.receiver.accept(payload(4 + 255)).empty());
    EXPECT_TRUE(f.receiver.accept(payload(4 + 256)).empty());
    ZVBytes shorter = payload(4);
    shorter.pop_back();
    EXPECT_TRUE(f.receiver.accept(shorter).empty());
    ZVBytes longer = payload(4);
    longer.push_back(0);
    EXPECT_TRUE(f.receiver.accept(longer).empty());
    EXPECT_EQ(f.transport.acknowledged, std::vector<uint32_t>{259});

    f.transport.failing = true;  // an unsendable answer does not lose the record
    EXPECT_EQ(f.receiver.accept(payload(4)), std::vector<Record>{keyRecord(4)});

    f.receiver.reset();
    EXPECT_EQ(f.receiver.expected(), 1u);
}

TEST(ReliableInputReceiver, NumberingWrapsPastZero) {
    Fixture f;
    f.receiver.setExpectedForTesting(0xFFFFFFFE);
    EXPECT_TRUE(f.receiver.accept(payload(1)).empty());  // two ahead: held
    EXPECT_TRUE(f.receiver.accept(payload(0xFFFFFFFF)).empty());
    auto delivered = f.receiver.accept(payload(0xFFFFFFFE));
    EXPECT_EQ(delivered, (std::vector<Record>{keyRecord(0xFFFFFFFE), keyRecord(0xFFFFFFFF), keyRecord(1)}));
    EXPECT_EQ(f.receiver.expected(), 2u);
    // Old numbers from before the wrap are answered, not delivered.
    EXPECT_TRUE(f.receiver.accept(payload(0xFFFFFFF0)).empty());
    EXPECT_EQ(f.transport.acknowledged.back(), 0xFFFFFFF0u);
}

TEST(ReliableInputReceiver, ARecordOneThatWouldBeOldStartsTheNumberingAgain) {
    Fixture f;
    for (uint32_t s = 1; s <= 5; ++s) f.receiver.accept(payload(s));
    EXPECT_TRUE(f.receiver.accept(payload(8)).empty());  // held from the old numbering

    // A resend of record 1 that crossed its acknowledgement: answered, not delivered again.
    f.clock.advance(500);
    EXPECT_TRUE(f.receiver.accept(payload(1)).empty());
    EXPECT_EQ(f.receiver.expected(), 6u);

    // The controller reconnected and numbers from 1: a different record 1 restarts at once ...
    f.transport.acknowledged.clear();
    EXPECT_EQ(f.receiver.accept(payload(1, keyRecord(77))), std::vector<Record>{keyRecord(77)});
    EXPECT_EQ(f.receiver.accept(payload(2, keyRecord(78))), std::vector<Record>{keyRecord(78)});
    EXPECT_EQ(f.transport.acknowledged, (std::vector<uint32_t>{1, 2}));
    // ... and the record held from the old numbering is gone.
    for (uint32_t s = 3; s <= 7; ++s) f.receiver.accept(payload(s, keyRecord(100 + s)));
    EXPECT_EQ(f.receiver.accept(payload(8, keyRecord(108))), std::vector<Record>{keyRecord(108)});

    // The same bytes as record 1 count as a new start once the resend horizon has passed.
    f.clock.advance(ZVReliableInputReceiver::kResendHorizonMilliseconds);
    EXPECT_EQ(f.receiver.accept(payload(1, keyRecord(77))), std::vector<Record>{keyRecord(77)});
    EXPECT_EQ(f.receiver.expected(), 2u);
}

namespace {

// Controller sender on end A, host receiver on end B, both on one fake clock; the controller
// pumps every 10 ms and the link delivers once per tick.
struct LinkedPair {
    explicit LinkedPair(LossOptions options) : link(options) {
        link.setReceiverB([this](uint8_t type, ZVBytes bytes) {
            if (type == 16) return;  // pointer motion: unreliable by design
            ASSERT_EQ(type, 21);
            for (const auto& r : receiver.accept(bytes)) injected.push_back(r);
        });
        link.setReceiverA([this](uint8_t type, ZVBytes bytes) {
            ASSERT_EQ(type, 22);
            sender.receiveAcknowledgement(bytes);
        });
    }
    void tick() {
        clock.advance(10);
        sender.pump();
        link.deliverQueued();
    }
    void runUntilIdle() {
        for (int i = 0; i < 100000 && (sender.snapshot().pending > 0 || link.queued() > 0); ++i) tick();
        link.deliverUntilQuiet();
    }

    FakeClock clock{1000};
    LossyLink link;
    ZVReliableInputSender sender{link.endA(), clock.fn()};
    ZVReliableInputReceiver receiver{link.endB(), clock.fn()};
    std::vector<Record> injected;
};

}  // namespace

TEST(ReliableInput, RecordsCrossALossyLinkInOrderEachOnce) {
    for (uint64_t seed : {1, 2, 3}) {
        LinkedPair pair({0.3, 0.1, 0.4, seed});
        // Start just short of the end of the numbering so that it wraps on the way.
        pair.sender.setNextSequenceForTesting(0xFFFFFF00);
        pair.receiver.setExpectedForTesting(0xFFFFFF00);
        std::mt19937 random{uint32_t(seed)};
        std::vector<Record> numbered;
        for (uint32_t i = 0; i < 2000; ++i) {
            Record r = keyRecord(i);
            if (random() % 3 == 0) storeLE32(r.data(), 4);  // pointer motion, unnumbered
            else numbered.push_back(r);
            pair.sender.submit(r);
            if (random() % 4 == 0) pair.tick();
            while (pair.sender.snapshot().pending >= 200) pair.tick();
        }
        pair.runUntilIdle();
        EXPECT_EQ(pair.injected, numbered) << "seed " << seed;
        EXPECT_GT(pair.link.counters().dropped, 0u);
    }
}

TEST(ReliableInput, AReconnectedControllerIsHeardAgain) {
    LinkedPair pair({0.3, 0.1, 0.4, 9});
    for (uint32_t i = 0; i < 40; ++i) pair.sender.submit(keyRecord(i));
    pair.runUntilIdle();
    ASSERT_EQ(pair.injected.size(), 40u);

    // The media link is re-established: the controller numbers from 1, the host did not reset.
    pair.sender.suspendAndReset();
    for (int i = 0; i < 400; ++i) pair.tick();
    pair.sender.setSuspended(false);
    std::vector<Record> after;
    for (uint32_t i = 0; i < 30; ++i) {
        after.push_back(keyRecord(500 + i));
        pair.sender.submit(after.back());
    }
    pair.runUntilIdle();
    std::vector<Record> tail(pair.injected.begin() + 40, pair.injected.end());
    EXPECT_EQ(tail, after);
}
