// The controller's audio player with Opus packets made in the test and an output driven by hand:
// packet checks, packets put back in order and lost ones concealed, what muted packets still count, starting and losing the output,
// the health tally and the five-second statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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
    ZVBytes broken = testing::buildAudioPacket(106, 480, ZVBytes(40, 0xFF));
    player->enqueuePacket(broken, false);
    player->waitUntilIdle();
    EXPECT_EQ(count(*player, Boundary::receive), 2u);
    EXPECT_EQ(count(*player, Boundary::decode), 1u);
    EXPECT_TRUE(reports.empty());

    clock.advance(4'999'999'999);
    player->enqueuePacket(tone[6], false);  // its place was taken: dropped, no report either
    player->enqueuePacket(tone[7], false);
    player->waitUntilIdle();
    ASSERT_EQ(reports.size(), 0u);
    clock.advance(1);
    player->enqueuePacket(tone[8], false);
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

TEST_F(AudioPlayerTest, OvertakenPacketsPlayInOrderAndLostOnesNeverComeOutLouder) {
    // A tone that steps between 0.36 and a third of it every three packets: a decoder that is
    // not told of a loss predicts the next frames from the wrong one and plays bursts up to full
    // scale.
    constexpr int kPackets = 600;
    std::vector<double> amplitudes;
    for (int i = 0; i < kPackets; ++i) amplitudes.push_back(i / 3 % 2 ? 0.36 : 0.12);
    const auto packets = testing::makeSteppedToneAudioPackets(440, amplitudes, 1000);
    ASSERT_EQ(packets.size(), size_t(kPackets));
    const int sourcePeak = int(0.36 * 32767);

    struct Case {
        const char* name;
        // Arrival order: from the third packet on, every `swapEvery`th swaps with its successor
        // (0: none); every packet whose index modulo `lossEvery` is 7 is lost (0: none).
        int swapEvery;
        int lossEvery;
        uint64_t lost;
    };
    const Case cases[] = {
        {"in order", 0, 0, 0},
        {"every third pair swapped", 3, 0, 0},
        {"every other pair swapped", 2, 0, 0},
        {"one in 20 lost", 0, 20, kPackets / 20},
        {"one in 20 lost, pairs swapped", 3, 20, kPackets / 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto caseOutput = std::make_shared<platform::MemoryAudioOutput>();
        ASSERT_TRUE(caseOutput->start());
        auto player = ZVAudioPlayer::create(20, 60, caseOutput, nullptr, clock.fn());
        std::vector<size_t> order;
        for (size_t i = 0; i < size_t(kPackets); ++i) {
            if (c.lossEvery && i % size_t(c.lossEvery) == 7) continue;
            order.push_back(i);
        }
        if (c.swapEvery) {
            for (size_t i = 2; i + 1 < order.size(); i += size_t(c.swapEvery)) std::swap(order[i], order[i + 1]);
        }
        // One packet each 10 ms, the output taking 10 ms after each.
        std::vector<float> left(480), right(480);
        int loudest = 0;
        for (size_t index : order) {
            clock.advance(10'000'000);
            player->enqueuePacket(packets[index], false);
            player->waitUntilIdle();
            ASSERT_TRUE(caseOutput->render(left.data(), right.data(), 480));
            for (float sample : left) loudest = std::max(loudest, int(std::abs(sample) * 32768));
        }
        EXPECT_EQ(count(*player, Boundary::decode), uint64_t(kPackets) - c.lost);
        EXPECT_EQ(player->stats().underruns, 0u);
        EXPECT_LE(loudest, sourcePeak * 6 / 5);
        EXPECT_GE(loudest, sourcePeak * 4 / 5);
    }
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
