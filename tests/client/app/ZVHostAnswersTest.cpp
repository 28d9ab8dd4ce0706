#include "client/app/ZVHostAnswers.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "client/app/ZVRequestRepeat.h"

namespace corvessa {
namespace {

ZVBytes float32(float value) {
    uint32_t bits = std::bit_cast<uint32_t>(value);
    return {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
}

TEST(ZVHostAnswers, EncodeTimeReport) {
    EXPECT_EQ(parseEncodeTimeReport(float32(4.5f)), 4.5);
    EXPECT_EQ(parseEncodeTimeReport(float32(0.0f)), 0.0);
    EXPECT_EQ(parseEncodeTimeReport(float32(60000.0f)), 60000.0);
    for (float bad : {-0.5f, 60000.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(parseEncodeTimeReport(float32(bad))) << bad;
    }
    ZVBytes five = float32(1.0f);
    five.push_back(0);
    EXPECT_FALSE(parseEncodeTimeReport(five));
    EXPECT_FALSE(parseEncodeTimeReport(ZVBytes{0, 0, 0}));
}

TEST(ZVHostAnswers, StreamSettingsAnswerAndItsMatch) {
    const std::string pending = "h265=1;bitrate=20;fps=60;refresh=60";
    struct Match {
        std::string answer;
        std::string pending;
        bool matches;
    };
    const Match matches[] = {
        {"h265=1;bitrate=20;fps=30;refresh=120|0", pending, true},  // frame and refresh rate not compared
        {"h265=0;bitrate=20;fps=60;refresh=60|0", pending, false},
        {"h265=1;bitrate=25;fps=60;refresh=60|0", pending, false},
        {"invalid|-1", pending, true},  // an answer that does not parse ends the request
        {"h265=0;bitrate=1;fps=1;refresh=1|0", "not a key", true},
    };
    for (const auto& m : matches) EXPECT_EQ(streamAnswerMatchesRequest(m.answer, m.pending), m.matches) << m.answer;

    auto answer = parseStreamSettingsAnswer("h265=2;bitrate=35;fps=90;refresh=144|-3");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, (ZVStreamSettingsKey{2, 35, 90, 144}));
    EXPECT_EQ(answer->status, -3);
    EXPECT_EQ(parseStreamSettingsAnswer(pending + "|+7")->status, 7);
    for (const char* bad : {"invalid|-1", "", "|", "h265=1;bitrate=20;fps=60;refresh=60", "h265=1;bitrate=20;fps=60;refresh=60|",
                            "h265=1;bitrate=20;fps=60;refresh=60|1|2", "h265=1;bitrate=20;fps=60;refresh=60|-",
                            "h265=1;bitrate=20;fps=60|0", "h265=1;bitrate=20;fps=60;refresh=60;x=1|0",
                            "h265=-1;bitrate=20;fps=60;refresh=60|0", "h265=1;bitrate=20;fps=60;refresh=60|1x"}) {
        EXPECT_FALSE(parseStreamSettingsAnswer(bad)) << bad;
    }
    EXPECT_EQ(streamSettingsKey({1, 20, 60, 60}), pending);
    EXPECT_EQ(parseStreamSettingsKey(pending), (ZVStreamSettingsKey{1, 20, 60, 60}));
}

TEST(ZVRequestRepeat, BacksOffAndClearsOnlyForItsOwnCopies) {
    ZVRequestRepeat entry;
    EXPECT_FALSE(entry.isDue(0));  // nothing pending
    entry.text = "req|token";
    entry.version = 1;
    EXPECT_TRUE(entry.isDue(1000));
    // Gaps of 250, 500, 1000, then 2000 ms between copies.
    uint64_t at = 1000;
    uint32_t id = 1;
    for (uint64_t gap : {250u, 500u, 1000u, 2000u, 2000u}) {
        entry.recordAttempt(at, id++);
        EXPECT_FALSE(entry.isDue(at + gap - 1)) << gap;
        EXPECT_TRUE(entry.isDue(at + gap)) << gap;
        at += gap;
    }
    EXPECT_FALSE(entry.isDue(10));  // a clock behind the last send waits
    // A failed send counts as an attempt but not as a copy.
    entry.recordAttempt(at, std::nullopt);
    EXPECT_EQ(entry.copies, 5);
    EXPECT_EQ(entry.lastSentAt, at);
    for (uint32_t more = 0; more < 10; ++more) entry.recordAttempt(at, id++);
    EXPECT_EQ(entry.messageIDs.size(), ZVRequestRepeat::kRememberedMessageIDs);
    EXPECT_EQ(entry.messageIDs.front(), id - 8);

    EXPECT_FALSE(entry.clearIfDelivered(1));  // an old copy no longer remembered
    EXPECT_FALSE(entry.clear(2, false));      // another version
    EXPECT_TRUE(entry.clearIfDelivered(id - 1));
    EXPECT_FALSE(entry.text);
    EXPECT_EQ(entry.copies, 0);
    EXPECT_TRUE(entry.messageIDs.empty());
    EXPECT_EQ(entry.version, 1u);
    EXPECT_FALSE(entry.clearIfDelivered(id - 1));  // already answered
}

}  // namespace
}  // namespace corvessa
