#include <gtest/gtest.h>

#include <string>

#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReplayWindow.h"
#include "peerlink/ZVSendSequence.h"

using namespace corvessa;

namespace {
ZVSessionKey keyOf(uint8_t fill) {
    ZVSessionKey key;
    key.fill(fill);
    return key;
}
}  // namespace

TEST(DatagramFormat, FirstNumberOfEpochSevenInHeaderAndNonce) {
    ZVSendSequence sequence = ZVSendSequence::fresh(7);
    auto n = sequence.take();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, (uint64_t(7) << 48) + 1);
    const uint8_t expected[8] = {0x01, 0, 0, 0, 0, 0, 0x07, 0};

    ZVBytes datagram = sealDatagram(kControllerRole, ZVPacketType::hello, ZVBytes{1, 2, 3}, keyOf(9), *n);
    EXPECT_EQ(ZVBytes(datagram.begin() + 8, datagram.begin() + 16), ZVBytes(expected, expected + 8));
    ZVDatagramNonce nonce = datagramNonce(kControllerRole, *n);
    EXPECT_EQ(ZVBytes(nonce.begin(), nonce.begin() + 4), (ZVBytes{'Z', 'V', 'T', 2}));
    EXPECT_EQ(ZVBytes(nonce.begin() + 4, nonce.end()), ZVBytes(expected, expected + 8));
    // The clear header as it goes out.
    EXPECT_EQ(ZVBytes(datagram.begin(), datagram.begin() + 8), (ZVBytes{'Z', 'V', 'T', '1', 1, 1, 2, 0}));
    EXPECT_EQ(loadLE16(datagram.data() + 16), 3);
    EXPECT_EQ(loadLE16(datagram.data() + 18), 20);
    EXPECT_EQ(datagram.size(), 39u);
}

TEST(DatagramFormat, EmptyPayloadIsThirtySixBytesAndOpens) {
    ZVBytes datagram = sealDatagram(kHostRole, ZVPacketType::accept, {}, keyOf(1), 5);
    ASSERT_EQ(datagram.size(), 36u);
    auto header = parseDatagramHeader(datagram, kHostRole);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->payloadLength, 0);
    EXPECT_EQ(header->sendNumber, 5u);
    uint8_t unused = 0;
    EXPECT_TRUE(openDatagramPayload(datagram, *header, keyOf(1), &unused));
}

TEST(DatagramFormat, EveryHeaderByteIsAuthenticated) {
    ZVBytes payload(100, 0x5A);
    ZVBytes datagram = sealDatagram(kHostRole, ZVPacketType::videoFragment, payload, keyOf(3), 77);
    ZVBytes opened(payload.size());
    auto header = parseDatagramHeader(datagram, kHostRole);
    ASSERT_TRUE(header);
    ASSERT_TRUE(openDatagramPayload(datagram, *header, keyOf(3), opened.data()));
    EXPECT_EQ(opened, payload);
    EXPECT_FALSE(openDatagramPayload(datagram, *header, keyOf(4), opened.data()));

    for (size_t i = 0; i < kDatagramHeaderBytes; ++i) {
        ZVBytes changed = datagram;
        changed[i] ^= 0x01;
        auto parsed = parseDatagramHeader(changed, kHostRole);
        // Bytes the header checks cover are refused there; the others (type, reserved byte,
        // send number) fail the tag.
        if (parsed) {
            EXPECT_FALSE(openDatagramPayload(changed, *parsed, keyOf(3), opened.data())) << "byte " << i;
        }
    }
    // A reflection of our own traffic (sender role = our role) and a wrong total length.
    EXPECT_FALSE(parseDatagramHeader(datagram, kControllerRole));
    ZVBytes longer = datagram;
    longer.push_back(0);
    EXPECT_FALSE(parseDatagramHeader(longer, kHostRole));
    EXPECT_FALSE(parseDatagramHeader(ZVByteView(datagram).subspan(0, 35), kHostRole));
}

TEST(DatagramFormat, HelloPayloadCutsIdentifierAt127Bytes) {
    std::string longIdentifier(200, 'a');
    ZVBytes hello = makeHelloPayload(longIdentifier);
    ASSERT_EQ(hello.size(), 132u);
    EXPECT_EQ(ZVBytes(hello.begin(), hello.begin() + 4), (ZVBytes{1, 0, 1, 0}));
    EXPECT_EQ(ZVBytes(hello.begin() + 4, hello.begin() + 131), ZVBytes(127, 'a'));
    EXPECT_EQ(hello[131], 0);

    ZVBytes empty = makeHelloPayload("");
    ASSERT_EQ(empty.size(), 132u);
    EXPECT_EQ(ZVBytes(empty.begin() + 4, empty.end()), ZVBytes(128, 0));
}

TEST(SendSequence, LastNumberOfEpochSpendsIt) {
    ZVSendSequence sequence = ZVSendSequence::fresh(3);
    sequence.next = sequence.last;
    EXPECT_EQ(sequence.take(), (uint64_t(3) << 48) | ZVSendSequence::kCounterMask);
    EXPECT_TRUE(sequence.spent);
    EXPECT_FALSE(sequence.take());
    EXPECT_FALSE(ZVSendSequence().take());
}

TEST(ReplayWindow, RefusesSeenAndTooOldNumbers) {
    ZVReplayState state;
    EXPECT_FALSE(state.isReplay(10000));
    state.record(10000);
    EXPECT_TRUE(state.isReplay(10000));
    EXPECT_TRUE(state.isReplay(5904));   // 4096 below: outside the window though never seen
    EXPECT_FALSE(state.isReplay(5905));  // 4095 below: still inside
    state.record(5905);
    EXPECT_TRUE(state.isReplay(5905));
    EXPECT_FALSE(state.isReplay(10001));
    EXPECT_EQ(state.receiveHighest, 10000u);
    EXPECT_EQ(state.receiveEpoch, (ZVPathEpoch{0, true}));
}

TEST(ReplayWindow, AdvancingClearsTheSlotsItPasses) {
    struct Case {
        uint64_t first, second;
        uint64_t highest;
    } cases[] = {{3, 10000, 10000}, {3, 4000, 4000}, {4000, 100, 4000}};
    for (auto c : cases) {
        ZVReplayState state;
        // Dirty every slot so clearing is visible.
        state.record(c.first);
        state.receiveWindow.fill(~uint64_t(0));
        state.record(c.second);
        EXPECT_EQ(state.receiveHighest, c.highest);
        EXPECT_TRUE(replayWindowContains(state.receiveWindow, c.second));
        if (c.second == 10000) {
            for (uint64_t s = 1; s < 4096; ++s) {
                if (s != (10000 & 4095)) {
                    EXPECT_FALSE(replayWindowContains(state.receiveWindow, s)) << s;
                }
            }
        } else if (c.second == 4000) {
            for (uint64_t s = 4; s < 4000; ++s) EXPECT_FALSE(replayWindowContains(state.receiveWindow, s)) << s;
            EXPECT_TRUE(replayWindowContains(state.receiveWindow, 3));
        } else {
            // Going backwards only sets the one bit: the others stay as they were.
            EXPECT_TRUE(replayWindowContains(state.receiveWindow, 99));
        }
    }
}

TEST(ReplayWindow, EpochBindsToTheLastAccepted) {
    ZVReplayState state;
    state.record((uint64_t(9) << 48) | 1);
    EXPECT_EQ(state.receiveEpoch, (ZVPathEpoch{9, true}));
    state.reset();
    EXPECT_FALSE(state.hasReceived);
    EXPECT_EQ(state.receiveEpoch, ZVPathEpoch{});
}
