#include <gtest/gtest.h>

#include "host/app/ZVHostControlText.h"
#include "host/app/ZVHostGuestRTT.h"
#include "peerlink/ZVWireError.h"

using namespace corvessa;

TEST(HostControlText, ResolutionRequests) {
    struct Case {
        std::string text;
        std::optional<std::array<int64_t, 3>> parsed;
    };
    const Case cases[] = {
        {"1280x720@60", std::array<int64_t, 3>{1280, 720, 60}},
        {"2560x1440@120;2;gen=7", std::array<int64_t, 3>{2560, 1440, 120}},
        {"2560x1440@120;2;gen=7;fixed=1", std::array<int64_t, 3>{2560, 1440, 120}},
        {"2560x1440@120;2;gen=7;fixed=0", std::nullopt},
        {"1280x720@23", std::nullopt},
        {"1280x720@481", std::nullopt},
        {"0x720@60", std::nullopt},
        {"16385x720@60", std::nullopt},
        {"1280x720@60;769", std::nullopt},
        {"1280x720@60;;gen=1", std::nullopt},   // an empty dpi field is malformed
        {"1280x720@60;2;7", std::nullopt},      // a generation without "gen="
        {"1280x720@60;2;gen=1;fixed=1;x", std::nullopt},
        {"1280x720x1@60", std::nullopt},
        {"1280x720@60@60", std::nullopt},
        {"+1280x720@60", std::nullopt},
        {"1280x720@60;2;gen=4294967296", std::nullopt},
        {std::string(97, '1'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseResolutionRequest(c.text);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->width, (*c.parsed)[0]);
            EXPECT_EQ(parsed->height, (*c.parsed)[1]);
            EXPECT_EQ(parsed->rate, (*c.parsed)[2]);
        }
    }
    EXPECT_EQ(parseGenerationSuffix("1x1@60;2;gen=7"), 7u);
    EXPECT_EQ(parseGenerationSuffix("1x1@60;2;gen=7x"), 7u);
    EXPECT_EQ(parseGenerationSuffix("1x1@60;2;gen="), std::nullopt);
    EXPECT_EQ(parseGenerationSuffix("1x1@60;2;gen=4294967296"), std::nullopt);
    EXPECT_EQ(parseGenerationSuffix("1x1@60"), std::nullopt);
}

TEST(HostControlText, PauseRequests) {
    auto pause = parseVideoPauseRequest("pause;seq=5");
    ASSERT_TRUE(pause);
    EXPECT_TRUE(pause->pause);
    EXPECT_EQ(pause->sequence, 5u);
    auto resume = parseVideoPauseRequest("resume;seq=4294967295");
    ASSERT_TRUE(resume);
    EXPECT_FALSE(resume->pause);
    EXPECT_EQ(resume->sequence, 4294967295u);
    for (const char* bad : {"pause;seq=05", "pause;seq=0", "resume;seq=4294967296", "pause;seq=", "stop;seq=1"}) {
        EXPECT_FALSE(parseVideoPauseRequest(bad)) << bad;
    }
}

TEST(HostControlText, DisplayDescriptors) {
    EXPECT_EQ(displayDescriptorText(std::nullopt), "0");
    ZVHostDisplayDescriptor display{"Left;Screen|2", -1920, 0, 1920, 1080, 60, false, true};
    EXPECT_EQ(displayDescriptorText(display), "1;0|Left Screen 2|-1920|0|1920|1080|60|0|1");
    EXPECT_EQ(cleanDisplayName("  \t;|\n "), "Display");
    EXPECT_EQ(cleanDisplayName("Écran\xC2\x85intégré"), "Écran intégré");
}

TEST(HostControlText, CaptureRetryDecision) {
    auto noDisplay = ZVWireError::socketFailure("no_display");
    auto first = captureStartupRecoveryDecision(noDisplay, 0);
    EXPECT_TRUE(first.shouldRetry);
    EXPECT_EQ(first.delayMilliseconds, 250);
    EXPECT_EQ(first.nextRetry, 1);
    EXPECT_TRUE(first.shouldWakeDisplay);
    auto later = captureStartupRecoveryDecision(noDisplay, 39);
    EXPECT_TRUE(later.shouldRetry);
    EXPECT_EQ(later.nextRetry, 40);
    EXPECT_FALSE(later.shouldWakeDisplay);
    EXPECT_FALSE(captureStartupRecoveryDecision(noDisplay, 40).shouldRetry);
    EXPECT_FALSE(captureStartupRecoveryDecision(ZVWireError::socketFailure("other"), 0).shouldRetry);
    EXPECT_FALSE(captureStartupRecoveryDecision(std::runtime_error("no_display"), 0).shouldRetry);
}

TEST(HostGuestRTT, PingsEchoesAndSmoothing) {
    constexpr uint64_t ms = 1'000'000;
    ZVHostGuestRTT rtt;
    auto first = rtt.nextPing(1000 * ms);
    ASSERT_TRUE(first);
    EXPECT_FALSE(rtt.nextPing(1499 * ms));  // at most every 500 ms
    EXPECT_FALSE(rtt.acceptEcho(12345, 1100 * ms));  // never sent
    EXPECT_TRUE(rtt.acceptEcho(*first, 1100 * ms));
    EXPECT_DOUBLE_EQ(rtt.smoothedMs, 100);
    EXPECT_FALSE(rtt.acceptEcho(*first, 1200 * ms));  // already answered

    auto second = rtt.nextPing(1600 * ms);
    ASSERT_TRUE(second);
    EXPECT_TRUE(rtt.acceptEcho(*second, 1620 * ms));
    EXPECT_DOUBLE_EQ(rtt.latestMs, 20);
    EXPECT_DOUBLE_EQ(rtt.smoothedMs, 90);

    // An unanswered ping is forgotten 10 s after it was sent; a late echo then changes nothing.
    auto lost = rtt.nextPing(2200 * ms);
    ASSERT_TRUE(lost);
    ASSERT_TRUE(rtt.nextPing(12300 * ms));
    EXPECT_FALSE(rtt.acceptEcho(*lost, 12400 * ms));
    EXPECT_DOUBLE_EQ(rtt.smoothedMs, 90);
    // An echo not newer than the last accepted one is refused even when outstanding.
    rtt.outstanding.push_back(*first);
    EXPECT_FALSE(rtt.acceptEcho(*first, 12500 * ms));
}
