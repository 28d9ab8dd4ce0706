// The stream-settings key both programs read: the controller's request (kind 32) on the host and
// the host's answer (kind 33) on the controller.
#include <gtest/gtest.h>

#include "session/ZVStreamSettingsKey.h"

using namespace corvessa;

TEST(StreamSettingsKey, ParsesSignedValuesWithinTheirRanges) {
    struct Case {
        std::string text;
        std::optional<ZVStreamSettingsKey> key;
    };
    const Case cases[] = {
        {"h265=1;bitrate=20;fps=60;refresh=60", ZVStreamSettingsKey{1, 20, 60, 60}},
        {"h265=+1;bitrate=+20;fps=+60;refresh=060", ZVStreamSettingsKey{1, 20, 60, 60}},
        {"h265=-0;bitrate=1;fps=24;refresh=480", ZVStreamSettingsKey{0, 1, 24, 480}},
        {"h265=2;bitrate=100000;fps=480;refresh=24", ZVStreamSettingsKey{2, 100000, 480, 24}},
        // Each range, one past either end.
        {"h265=3;bitrate=20;fps=60;refresh=60", std::nullopt},
        {"h265=-1;bitrate=20;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate=0;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate=100001;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate=20;fps=23;refresh=60", std::nullopt},
        {"h265=1;bitrate=20;fps=481;refresh=60", std::nullopt},
        {"h265=1;bitrate=20;fps=60;refresh=23", std::nullopt},
        {"h265=1;bitrate=20;fps=60;refresh=481", std::nullopt},
        {"h265=1;bitrate=-20;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate=99999999999999999999;fps=60;refresh=60", std::nullopt},
        // The form: four pieces in order, one "=" each, a value with digits.
        {"h265=1;bitrate=20;fps=60", std::nullopt},
        {"h265=1;bitrate=20;fps=60;refresh=60;", std::nullopt},
        {"bitrate=20;h265=1;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate=20=1;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate=;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate=+;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate= 20;fps=60;refresh=60", std::nullopt},
        {"h265=1;bitrate=20;fps=60;refresh=60 ", std::nullopt},
        {"h265=1;bitrate=0x14;fps=60;refresh=60", std::nullopt},
        // 128 bytes is the longest key.
        {"h265=1;bitrate=20;fps=60;refresh=" + std::string(93, '0') + "60", ZVStreamSettingsKey{1, 20, 60, 60}},
        {"h265=1;bitrate=20;fps=60;refresh=" + std::string(94, '0') + "60", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseStreamSettingsKey(c.text), c.key);
    }
    EXPECT_EQ(streamSettingsKey({1, 20, 60, 60}), "h265=1;bitrate=20;fps=60;refresh=60");
}

TEST(StreamSettingsKey, ModeKeyCarriesTheGenerationAndTheFixedFlag) {
    EXPECT_EQ(resolutionRequestKey(1920, 1080, 60, 96, 3, false), "1920x1080@60;96;gen=3");
    EXPECT_EQ(resolutionRequestKey(2560, 1440, 120, 144, 4, true), "2560x1440@120;144;gen=4;fixed=1");
    EXPECT_EQ(resolutionRequestKey(1280, 720, 30, 0, 5000000000, false), "1280x720@30;0;gen=4294967295");
    EXPECT_EQ(resolutionRequestKey(1280, 720, 30, 0, -2, false), "1280x720@30;0;gen=0");
}
