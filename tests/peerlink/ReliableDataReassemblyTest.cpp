// The receiving half of the reliable data channel: what it stores, acknowledges and delivers.
#include <gtest/gtest.h>

#include <span>

#include "peerlink/ZVAcknowledgementBatch.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "support/FakeClock.h"

using namespace corvessa;
using namespace corvessa::reliabledata;
using corvessa::testing::FakeClock;

namespace {

ZVBytes content(size_t size, uint8_t seed) {
    ZVBytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed * 7 + i * 13 + (i >> 9));
    return bytes;
}

struct ReassemblyTest : ::testing::Test {
    FakeClock clock{1000};
    ZVReliableDataChannel channel{hostChannel, 65536, std::nullopt, clock.fn()};
    std::vector<Acknowledgement> acks;
    std::vector<std::pair<uint32_t, ZVBytes>> delivered;
    bool accept = true;

    ZVReliableDataChannel::SendOperation sendOp() {
        return [this](uint8_t type, ZVByteView payload) {
            EXPECT_EQ(type, acknowledgementPacketType);
            auto decoded = decodeAcknowledgement(payload);
            EXPECT_TRUE(decoded);
            if (decoded) acks.push_back(*decoded);
            return true;
        };
    }
    ZVReliableDataChannel::DeliveryOperation deliverOp() {
        return [this](uint32_t tag, ZVByteView message) {
            if (!accept) return false;
            delivered.emplace_back(tag, ZVBytes(message.begin(), message.end()));
            return true;
        };
    }
    // Fragment `slot` of a message, as the peer on channel 17 would send it.
    static ZVBytes fragment(uint64_t id, const ZVBytes& message, size_t slot, uint32_t tag = fileTag,
                            uint8_t channel = controllerChannel) {
        size_t offset = slot * fragmentBytes;
        size_t length = std::min(fragmentBytes, message.size() - offset);
        return encodeFragment({id, tag, uint32_t(message.size()), uint32_t(offset), uint16_t(length), channel},
                              ZVByteView(message.data() + offset, length));
    }
    void receive(const ZVBytes& payload) { channel.receiveFragment(payload, deliverOp(), sendOp()); }
};

TEST_F(ReassemblyTest, AcknowledgesTheFirstAtOnceThenInBatchesAndTheLastAlways) {
    ZVBytes message = content(20 * 1129 - 5, 1);
    std::vector<size_t> acknowledgedAfter;
    for (size_t slot = 0; slot < 17; ++slot) {
        size_t before = acks.size();
        receive(fragment(1, message, slot));
        if (acks.size() > before) acknowledgedAfter.push_back(slot);
    }
    EXPECT_EQ(acknowledgedAfter, (std::vector<size_t>{0, 8, 16}));
    EXPECT_EQ(acks.back().prefix, 17u);
    EXPECT_EQ(acks.back().channel, controllerChannel);

    clock.advance(10);  // the last acknowledgement is no longer recent
    receive(fragment(1, message, 17));
    EXPECT_EQ(acks.size(), 4u);
    receive(fragment(1, message, 18));
    EXPECT_EQ(acks.size(), 4u);
    receive(fragment(1, message, 18));  // a repeat is always answered
    EXPECT_EQ(acks.size(), 5u);
    EXPECT_TRUE(delivered.empty());
    receive(fragment(1, message, 19));
    ASSERT_EQ(acks.size(), 6u);
    EXPECT_EQ(acks.back().prefix, 20u);
    EXPECT_EQ(acks.back().mask, 0u);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, fileTag);
    EXPECT_EQ(delivered[0].second, message);
    EXPECT_EQ(channel.statistics().incomingMessages, 0u);
}

TEST_F(ReassemblyTest, TheMaskReportsWhatArrivedPastTheGap) {
    ZVBytes message = content(5 * 1129, 2);
    receive(fragment(9, message, 0));
    receive(fragment(9, message, 2));
    clock.advance(10);
    receive(fragment(9, message, 3));
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks.back().messageID, 9u);
    EXPECT_EQ(acks.back().prefix, 1u);
    EXPECT_EQ(acks.back().mask, 0b110u);
}

TEST_F(ReassemblyTest, ALateRepeatIsAcknowledgedInFullAndNotDeliveredAgain) {
    ZVBytes message = content(3 * 1129, 3);
    for (size_t slot = 0; slot < 3; ++slot) receive(fragment(4, message, slot));
    ASSERT_EQ(delivered.size(), 1u);
    acks.clear();
    receive(fragment(4, message, 1));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].prefix, 3u);
    EXPECT_EQ(acks[0].mask, 0u);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(channel.statistics().incomingMessages, 0u);

    // The same message ID on the other channel byte is a different message.
    receive(fragment(4, message, 0, fileTag, hostChannel));
    EXPECT_EQ(channel.statistics().incomingMessages, 1u);
}

TEST_F(ReassemblyTest, ARefusedDeliveryWaitsForTheRepeatOfTheLastFragment) {
    ZVBytes message = content(2 * 1129, 4);
    receive(fragment(5, message, 0));
    accept = false;
    receive(fragment(5, message, 1));
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(acks.back().prefix, 1u);  // the refused fragment counts as missing
    accept = true;
    receive(fragment(5, message, 0));  // a repeat of another slot does not complete it
    EXPECT_TRUE(delivered.empty());
    receive(fragment(5, message, 1));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].second, message);
    EXPECT_EQ(acks.back().prefix, 2u);
}

TEST_F(ReassemblyTest, DropsWhatDoesNotBelong) {
    ZVBytes message = content(3 * 1129, 5);
    receive(fragment(6, message, 0));
    ASSERT_EQ(acks.size(), 1u);
    const ZVBytes foreign[] = {
        fragment(6, message, 1, clipboardTextTag),               // another tag
        fragment(6, content(4 * 1129, 5), 1),                    // another total
        fragment(7, message, 1, fileTag, 16),                    // channel byte 16
        fragment(7, message, 1, fileTag, 19),                    // channel byte 19
        [&] {
            auto f = fragment(6, message, 1);
            f.pop_back();
            return f;
        }(),  // shorter than its length
    };
    clock.advance(10);
    for (const auto& payload : foreign) receive(payload);
    EXPECT_EQ(acks.size(), 1u);
    EXPECT_EQ(channel.statistics().incomingMessages, 1u);
    receive(fragment(6, message, 1));
    receive(fragment(6, message, 2));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].second, message);
}

TEST_F(ReassemblyTest, HoldsAtMostEightMebibytesOfIncompleteMessages) {
    ZVBytes large = content(1048576, 6);
    for (uint64_t id = 1; id <= 8; ++id) receive(fragment(id, large, 0));
    EXPECT_EQ(channel.statistics().incomingMessages, 8u);
    size_t before = acks.size();
    receive(fragment(9, content(10, 7), 0));
    EXPECT_EQ(acks.size(), before);
    EXPECT_EQ(channel.statistics().incomingMessages, 8u);
    clock.advance(10);
    receive(fragment(3, large, 1));
    EXPECT_EQ(acks.size(), before + 1);

    // Once one completes there is room again.
    for (size_t slot = 2; slot < 929; ++slot) receive(fragment(3, large, slot));
    ASSERT_EQ(delivered.size(), 1u);
    receive(fragment(9, content(10, 7), 0));
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(ReassemblyTest, RemembersOnlyTheLastDeliveredMessages) {
    ZVReliableDataChannel small{hostChannel, 2, std::nullopt, clock.fn()};
    ZVBytes message = content(10, 8);
    for (uint64_t id = 1; id <= 3; ++id) small.receiveFragment(fragment(id, message, 0), deliverOp(), sendOp());
    small.receiveFragment(fragment(3, message, 0), deliverOp(), sendOp());
    EXPECT_EQ(delivered.size(), 3u);
    small.receiveFragment(fragment(1, message, 0), deliverOp(), sendOp());  // forgotten: a new message
    EXPECT_EQ(delivered.size(), 4u);
}

TEST_F(ReassemblyTest, TheDeliveryMayUseTheChannelAgain) {
    ZVBytes message = content(10, 9);
    bool sawIt = false;
    channel.receiveFragment(fragment(1, message, 0), [&](uint32_t, ZVByteView) {
        sawIt = channel.statistics().incomingMessages == 1;
        channel.reset();  // even pull the message away under the channel's feet
        return true;
    }, sendOp());
    EXPECT_TRUE(sawIt);
    EXPECT_TRUE(acks.empty());
    EXPECT_EQ(channel.statistics().incomingMessages, 0u);
}

TEST_F(ReassemblyTest, ARefusedMessageIsDeliveredAndAcknowledgedOnceItsWorkFinished) {
    struct Case {
        const char* name;
        size_t size;
        bool stillRefused;  // the consumer refuses the finished-work offer too
        bool otherBytes;    // the finished work belongs to other bytes
    };
    const Case cases[] = {
        {"one fragment", 100, false, false},
        {"three fragments", 3 * 1129 - 7, false, false},
        {"consumer still refuses", 3 * 1129 - 7, true, false},
        {"other bytes of the same size", 3 * 1129 - 7, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVReliableDataChannel subject{hostChannel, 65536, std::nullopt, clock.fn()};
        acks.clear();
        delivered.clear();
        ZVBytes message = content(c.size, 9);
        size_t slots = fragmentCount(c.size);
        accept = false;
        for (size_t slot = 0; slot < slots; ++slot) subject.receiveFragment(fragment(3, message, slot), deliverOp(), sendOp());
        ASSERT_TRUE(delivered.empty());
        EXPECT_EQ(acks.back().prefix, slots - 1);  // the last fragment counts as missing

        accept = !c.stillRefused;
        ZVBytes finished = c.otherBytes ? content(c.size, 10) : message;
        size_t acksBefore = acks.size();
        bool taken = subject.deliverHeld(fileTag, finished, deliverOp(), sendOp());
        bool expectTaken = !c.stillRefused && !c.otherBytes;
        EXPECT_EQ(taken, expectTaken);
        ASSERT_EQ(delivered.size(), expectTaken ? 1u : 0u);
        if (expectTaken) {
            EXPECT_EQ(delivered[0].second, message);
            ASSERT_EQ(acks.size(), acksBefore + 1);
            EXPECT_EQ(acks.back().messageID, 3u);
            EXPECT_EQ(acks.back().prefix, slots);
            EXPECT_EQ(acks.back().mask, 0u);
        } else {
            EXPECT_EQ(acks.size(), acksBefore);
        }

        // The peer's repeat of the last fragment: delivered now if it was not, never twice, and
        // answered in full either way.
        accept = true;
        subject.receiveFragment(fragment(3, message, slots - 1), deliverOp(), sendOp());
        EXPECT_EQ(delivered.size(), 1u);
        EXPECT_EQ(acks.back().prefix, slots);
        EXPECT_EQ(subject.statistics().incomingMessages, 0u);
    }
}

TEST_F(ReassemblyTest, WorkThatFinishesDuringAnOfferHasTheMessageOfferedAgain) {
    // The consumer refuses, but its work finishes (and says so) before the refusal returns.
    ZVBytes message = content(2 * 1129, 6);
    int offers = 0;
    bool heldTaken = true;
    auto deliver = [&](uint32_t tag, ZVByteView bytes) {
        ++offers;
        if (offers == 1) {
            heldTaken = channel.deliverHeld(tag, bytes, deliverOp(), sendOp());
            return false;
        }
        delivered.emplace_back(tag, ZVBytes(bytes.begin(), bytes.end()));
        return true;
    };
    channel.receiveFragment(fragment(4, message, 0), deliver, sendOp());
    channel.receiveFragment(fragment(4, message, 1), deliver, sendOp());
    EXPECT_FALSE(heldTaken);  // the offer under way was asked to go again instead
    EXPECT_EQ(offers, 2);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].second, message);
    EXPECT_EQ(acks.back().prefix, 2u);
    EXPECT_EQ(channel.statistics().incomingMessages, 0u);
}

// A receive loop keeps the acknowledgements of the datagrams it read together and sends them once
// it has handled the last of them: every acknowledgement the channel builds still leaves, unchanged
// and in order, at the latest with the fourth kept or when the loop flushes.
TEST_F(ReassemblyTest, AKeptBatchSendsEveryAcknowledgementInOrder) {
    ZVBytes message = content(60 * 1129, 3);
    std::vector<std::vector<Acknowledgement>> calls;
    ZVAcknowledgementBatch batch([&](uint8_t type, std::span<const ZVByteView> payloads) {
        EXPECT_EQ(type, acknowledgementPacketType);
        calls.emplace_back();
        for (ZVByteView payload : payloads) {
            auto decoded = decodeAcknowledgement(payload);
            EXPECT_TRUE(decoded);
            if (decoded) calls.back().push_back(*decoded);
        }
        return payloads.size();
    });
    // The same fragments on a second channel answered at once give the acknowledgements expected.
    ZVReliableDataChannel direct{hostChannel, 65536, std::nullopt, clock.fn()};
    struct Run {
        size_t fragments;       // read together
        size_t callsBeforeEnd;  // send calls of the batch before the loop has handled them all
    };
    // Slots 0-8: acknowledged at 0 and 8, both kept. 9-48: at 16, 24, 32 and 40 (the batch is
    // full and leaves), then 48. 49-59: at 56 and at 59, which completes the message.
    const Run runs[] = {{9, 0}, {40, 2}, {11, 3}};
    size_t slot = 0;
    for (const Run& run : runs) {
        for (size_t i = 0; i < run.fragments; ++i, ++slot) {
            ZVBytes payload = fragment(5, message, slot);
            channel.receiveFragment(payload, deliverOp(), batch.operation());
            direct.receiveFragment(payload, deliverOp(), sendOp());
        }
        EXPECT_EQ(calls.size(), run.callsBeforeEnd) << "before slot " << slot;
        batch.flush();
        EXPECT_EQ(calls.size(), run.callsBeforeEnd + 1) << "before slot " << slot;
        EXPECT_EQ(batch.pending(), 0u);
    }
    std::vector<Acknowledgement> sent;
    for (const auto& call : calls) sent.insert(sent.end(), call.begin(), call.end());
    ASSERT_EQ(sent.size(), acks.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].messageID, acks[i].messageID) << i;
        EXPECT_EQ(sent[i].prefix, acks[i].prefix) << i;
        EXPECT_EQ(sent[i].mask, acks[i].mask) << i;
        EXPECT_EQ(sent[i].channel, acks[i].channel) << i;
    }
    EXPECT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent.back().prefix, 60u);
    EXPECT_EQ(delivered.size(), 2u);  // once by each channel
}

}  // namespace
