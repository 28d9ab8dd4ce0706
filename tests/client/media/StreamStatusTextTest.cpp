// The host's stream answers as the stream policy reads them: the resolution status of kind 31
// and the display list of kind 36.
#include <gtest/gtest.h>

#include "client/media/ZVStreamStatusText.h"

using namespace corvessa;

TEST(StreamStatusText, ResolutionStatus) {
    struct Case {
        std::string text;
        std::optional<ZVModeQuad> quad;
        int64_t generation;
        int resource;
    };
    const Case cases[] = {
        {"1920x1080@60|0;gen=7", ZVModeQuad{1920, 1080, 60, 0}, 7, 0},
        {" 1920x1080@60|0", ZVModeQuad{1920, 1080, 60, 0}, 0, 0},  // a leading blank is fine
        {"\t+1280x-720@\n30|-1 and more", ZVModeQuad{1280, -720, 30, -1}, 0, 0},
        {"1920 x1080@60|0", std::nullopt, 0, 0},  // the separator must follow the number
        {"1920x1080@60", std::nullopt, 0, 0},
        {"99999999999x1080@60|0", std::nullopt, 0, 0},
        {"invalid|-1", std::nullopt, 0, 0},
        {"1280x720@60|0;gen=", ZVModeQuad{1280, 720, 60, 0}, 0, 0},
        {"1280x720@60|0;gen=99999999999", ZVModeQuad{1280, 720, 60, 0}, 4294967295, 0},
        {"1280x720@60|0;gen=3;gen=4", ZVModeQuad{1280, 720, 60, 0}, 3, 0},
        {"1280x720@60|0;resource=low_commit", ZVModeQuad{1280, 720, 60, 0}, 0, 1},
        {"1280x720@60|0;resource=low_commit;resource=commit_exhausted", ZVModeQuad{1280, 720, 60, 0}, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseModeQuad(c.text), c.quad);
        EXPECT_EQ(parseStatusGeneration(c.text), c.generation);
        EXPECT_EQ(resourceStatusFlag(c.text), c.resource);
    }
}

TEST(StreamStatusText, DisplayIntegersSaturate) {
    struct Case {
        std::string text;
        int64_t value;
    };
    const Case cases[] = {
        {"1920", 1920},      {" \t\v\f\r\n60", 60}, {"+5x", 5},           {"-7", -7},
        {"", 0},             {"x1", 0},             {"99999999999", 2147483647}, {"-99999999999", -2147483648},
        {"2147483648", 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDisplayInteger(c.text), c.value) << c.text;
}

TEST(StreamStatusText, DisplayList) {
    auto displays = parseRemoteDisplays(
        "1;0|Main|0|0|2560|1440|120|1;1|Zelvane Virtual|0|0|1920|1080|60|0;2|Zelvane Named|0|0|1280|720|60|0|0;"
        "3|Short|0|0|800|600;;4|Flagged|0|0|1024|768|75|0|1");
    ASSERT_EQ(displays.size(), 4u);
    EXPECT_EQ(displays[0], (ZVRemoteDisplay{0, "Main", 2560, 1440, 120, true, false}));
    // With eight fields the name tells a virtual display; a ninth field decides on its own.
    EXPECT_TRUE(displays[1].isVirtual);
    EXPECT_FALSE(displays[2].isVirtual);
    EXPECT_TRUE(displays[3].isVirtual);
    EXPECT_EQ(displays[3].index, 4);
    EXPECT_TRUE(parseRemoteDisplays("0").empty());
    EXPECT_TRUE(parseRemoteDisplays("").empty());
}
