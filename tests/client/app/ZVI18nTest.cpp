#include "client/app/ZVI18n.h"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

class ZVI18nTest : public ::testing::Test {
protected:
    void TearDown() override { ZVI18n::selectLocale("en-US"); }
};

TEST_F(ZVI18nTest, EnglishUntilChineseIsSelectedAndBack) {
    EXPECT_EQ(ZVI18n::currentLocale(), "en-US");
    EXPECT_EQ(ZVI18n::localizedText("overlay.disconnect"), "Disconnect");
    EXPECT_TRUE(ZVI18n::selectLocale("zh-CN"));
    EXPECT_EQ(ZVI18n::localizedText("overlay.disconnect"), "断开连接");
    EXPECT_EQ(ZVI18n::currentLocale(), "zh-CN");
    EXPECT_TRUE(ZVI18n::selectLocale("en-US"));
    EXPECT_EQ(ZVI18n::localizedText("overlay.disconnect"), "Disconnect");
}

TEST_F(ZVI18nTest, OtherLocalesLeaveTheLanguageAlone) {
    ASSERT_TRUE(ZVI18n::selectLocale("zh-CN"));
    for (const char* locale : {"de-DE", "zh-cn", "", "en-US "}) {
        EXPECT_FALSE(ZVI18n::selectLocale(locale)) << locale;
        EXPECT_EQ(ZVI18n::currentLocale(), "zh-CN") << locale;
    }
}

TEST_F(ZVI18nTest, PlaceholdersAreReplacedAndMissingOnesStay) {
    EXPECT_EQ(ZVI18n::localizedText("connection.routeAttempt",
                                    {{"attempt", "2"}, {"total", "5"}, {"address", "10.0.0.8:4000"}}),
              "Route 2 of 5 · 10.0.0.8:4000");
    EXPECT_EQ(ZVI18n::localizedText("connection.connectingTitle"), "Connecting to {device}");
    EXPECT_EQ(ZVI18n::localizedText("files.browserError", {{"error", "{path}"}, {"path", "/x"}}).find("Error "), 0u);
    ZVI18n::selectLocale("zh-CN");
    EXPECT_EQ(ZVI18n::localizedText("connection.routeAttempt", {{"attempt", "1"}, {"total", "3"}, {"address", "a"}}),
              "路由 1/3 · a");
}

TEST_F(ZVI18nTest, UnknownKeysGiveEmptyTextInEitherLanguage) {
    EXPECT_EQ(ZVI18n::localizedText("overlay.noSuchKey"), "");
    ZVI18n::selectLocale("zh-CN");
    EXPECT_EQ(ZVI18n::localizedText("overlay.noSuchKey"), "");
    EXPECT_EQ(ZVI18n::localizedText(""), "");
}

TEST_F(ZVI18nTest, EveryKeyHasTextInBothLanguages) {
    EXPECT_EQ(ZVI18n::keyCount(), 127u);
    for (const char* key : {"common.connecting", "files.reason.unspecified", "overlay.reconnectingMedia",
                            "windowsUi.automaticRecommendedBitrate", "settings.vbCableLicensing", "files.verifying",
                            "files.preparing", "files.reason.symbolicLink", "files.reason.specialFile"}) {
        ZVI18n::selectLocale("en-US");
        std::string english = ZVI18n::localizedText(key);
        ZVI18n::selectLocale("zh-CN");
        std::string chinese = ZVI18n::localizedText(key);
        EXPECT_FALSE(english.empty()) << key;
        EXPECT_FALSE(chinese.empty()) << key;
        EXPECT_NE(english, chinese) << key;
    }
    ZVI18n::selectLocale("en-US");
    EXPECT_EQ(ZVI18n::localizedText("files.reason.unspecified"), "Refused by the remote device");
}

}  // namespace
}  // namespace corvessa
