// The controller's audio player with Opus packets made in the test and an output driven by hand:
// packet checks, sequence order, what muted packets still count, starting and losing the output,
// the health tally and the five-second statistics.
#include <gtest/gtest.h>

#include "client/media/ZVAudioPlayer.h"
#include "common/LittleEndian.h"
#include "support/FakeClock.h"
#include "support/TestAudio.h"

namespace corvessa {
namespace {

using Boundary = ZVAudioStreamBoundary;

TEST(AudioPacket, Parsing) {
    auto header = [](uint32_t sequence, uint16_t frames, uint16_t length, size_t payload) {
        ZVBytes bytes;
        appendLE32(bytes, sequence);
        appendLE16(bytes, frames);
        appendLE16(bytes, length);
        bytes.resize(bytes.size() + payload, 0xAB);
        return bytes;
    };
    struct Case {
        const char* name;
        ZVBytes bytes;
        bool valid;
    };
    const Case cases[] = {
        {"one 10 ms packet", header(9, 480, 3, 3), true},
        {"5760 frames", header(9, 5760, 1, 1), true},
        {"5761 frames", header(9, 5761, 1, 1), false},
        {"no frames", header(9, 0, 1, 1), false},
        {"no payload", header(9, 480, 0, 0), false},
        {"payload shorter than its length", header(9, 480, 4, 3), false},
        {"payload longer than its length", header(9, 480, 2, 3), false},
        {"seven bytes", ZVBytes(7, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = parseAudioPacket(c.bytes);
        EXPECT_EQ(packet.has_value(), c.valid);
        if (packet) {
            EXPECT_EQ(packet->sequence, 9u);
            EXPECT_EQ(packet->payload.size(), c.bytes.size() - 8);
        }
    }
}

TEST(AudioPacket, SequenceOrder) {
    struct Case {
        std::vector<uint32_t> sequences;
        std::vector<bool> accepted;
    };
    const Case cases[] = {
        {{0xFFFFFFFF, 0}, {true, true}},
        {{5, 5}, {true, false}},
        {{5, 4}, {true, false}},
        {{5, 6, 9}, {true, true, true}},
        {{1, 0x80000001u}, {true, false}},
        {{1, 0x80000000u}, {true, true}},
    };
    for (const auto& c : cases) {
        ZVAudioPacketSequence sequence;
        std::vector<bool> accepted;
        for (auto value : c.sequences) accepted.push_back(sequence.accept(value));
        EXPECT_EQ(accepted, c.accepted);
    }
}

class AudioPlayerTest : public ::testing::Test {
protected:
    std::shared_ptr<ZVAudioPlayer> makePlayer(bool ownsOutput) {
        auto player = ownsOutput ? ZVAudioPlayer::create(20, 60, nullptr, [this] { return output; }, clock.fn())
                                 : ZVAudioPlayer::create(20, 60, output, nullptr, clock.fn());
        player->onConnected = [this](int frames) { connected.push_back(frames); };
        player->onStats = [this](const ZVControllerAudioPlayoutStats& stats) { reports.push_back(stats); };
        return player;
    }
    uint64_t count(ZVAudioPlayer& player, Boundary boundary) {
        auto counters = player.health().snapshot().counters;
        return counters.contains(boundary) ? counters[boundary] : 0;
    }

    testing::FakeClock clock{1'000'000'000};
    std::shared_ptr<platform::MemoryAudioOutput> output = std::make_shared<platform::MemoryAudioOutput>();
    std::vector<ZVBytes> tone = testing::makeToneAudioPackets(440, 0.5, 20, 100);
    std::vector<int> connected;
    std::vector<ZVControllerAudioPlayoutStats> reports;
};

TEST_F(AudioPlayerTest, OwnOutputStartsWithTheFirstPacketToBeHeard) {
    ASSERT_EQ(tone.size(), 20u);
    auto player = makePlayer(true);
    EXPECT_TRUE(player->ownsEngine());
    EXPECT_TRUE(output->prepared());
    EXPECT_TRUE(output->hasRenderBlock());

    // Muted packets are decoded, counted and can connect, but start nothing and queue nothing.
    player->enqueuePacket(tone[0], true);
    player->enqueuePacket(tone[1], true);
    player->waitUntilIdle();
    EXPECT_EQ(connected, std::vector<int>{480});
    EXPECT_EQ(output->startAttempts(), 0);
    EXPECT_EQ(count(*player, Boundary::receive), 2u);
    EXPECT_EQ(count(*player, Boundary::decode), 2u);
    EXPECT_EQ(count(*player, Boundary::queue), 0u);
    EXPECT_GT(player->health().snapshot().peakPCM16, 10000);

    // An output that will not start drops the packet; the next one tries again.
    output->startSucceeds = false;
    player->enqueuePacket(tone[2], false);
    player->waitUntilIdle();
    EXPECT_EQ(output->startAttempts(), 1);
    EXPECT_EQ(count(*player, Boundary::queue), 0u);
    output->startSucceeds = true;
    for (int i = 3; i < 8; ++i) player->enqueuePacket(tone[size_t(i)], false);
    player->waitUntilIdle();
    EXPECT_EQ(output->startAttempts(), 2);
    EXPECT_EQ(count(*player, Boundary::queue), 5u);
    EXPECT_EQ(player->stats().queuedMs, 50u);

    // The render side plays what was queued; the next packet sees it played.
    std::vector<float> left(480), right(480);
    ASSERT_TRUE(output->render(left.data(), right.data(), 480));
    EXPECT_NE(left[100], 0.0f);
    player->enqueuePacket(tone[8], false);
    player->waitUntilIdle();
    EXPECT_EQ(count(*player, Boundary::play), 1u);

    // A lost output is not started again: packets are dropped.
    output->loseDevice();
    player->enqueuePacket(tone[9], false);
    player->waitUntilIdle();
    EXPECT_EQ(count(*player, Boundary::queue), 6u);
    EXPECT_EQ(output->startAttempts(), 2);
    EXPECT_EQ(connected.size(), 1u);
}

TEST_F(AudioPlayerTest, StaleAndBrokenPacketsAndTheFiveSecondReport) {
    auto player = makePlayer(false);
    output->start();
    player->enqueuePacket(tone[5], false);
    player->enqueuePacket(tone[4], false);  // older: dropped without a count
    player->enqueuePacket(tone[5], false);  // repeated
    player->enqueuePacket(ZVBytes{1, 2, 3}, false);
    // A packet whose Opus bytes do not decode counts only its arrival.
    ZVBytes broken = testing::buildAudioPacket(200, 480, ZVBytes(40, 0xFF));
    player->enqueuePacket(broken, false);
    player->waitUntilIdle();
    EXPECT_EQ(count(*player, Boundary::receive), 2u);
    EXPECT_EQ(count(*player, Boundary::decode), 1u);
    EXPECT_TRUE(reports.empty());

    clock.advance(4'999'999'999);
    player->enqueuePacket(tone[6], false);  // stale after 200: dropped, no report either
    player->enqueuePacket(testing::makeToneAudioPackets(440, 0.5, 1, 201)[0], false);
    player->waitUntilIdle();
    ASSERT_EQ(reports.size(), 0u);
    clock.advance(1);
    player->enqueuePacket(testing::makeToneAudioPackets(440, 0.5, 1, 202)[0], false);
    player->waitUntilIdle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].targetMs, 40u);
    EXPECT_EQ(reports[0].queuedMs, 30u);

    // A new media session starts its numbering again.
    player->resetSequence();
    player->enqueuePacket(tone[0], false);
    player->waitUntilIdle();
    EXPECT_EQ(count(*player, Boundary::receive), 5u);
}

TEST_F(AudioPlayerTest, StopEndsPlayoutForGood) {
    auto player = makePlayer(false);
    output->start();
    for (int i = 0; i < 3; ++i) player->enqueuePacket(tone[size_t(i)], false);
    player->waitUntilIdle();
    player->stop();
    EXPECT_FALSE(player->running());
    // The caller's output loses its source; the health tally starts a new generation.
    EXPECT_FALSE(output->hasRenderBlock());
    EXPECT_EQ(player->health().snapshot().generation, 2u);
    EXPECT_EQ(player->stats().queuedMs, 0u);
    player->enqueuePacket(tone[3], false);
    player->waitUntilIdle();
    EXPECT_EQ(count(*player, Boundary::receive), 0u);
    player->stop();
}

}  // namespace
}  // namespace corvessa
