#include "client/app/ZVClientLaunchArguments.h"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

const std::string kKey(64, 'a');
const std::string kBinding = std::string(32, 'A') + std::string(32, 'f');

// A valid launch list of 32 elements; tests change single elements.
std::vector<std::string> launchList() {
    std::vector<std::string> a(32, "0");
    a[0] = "/usr/bin/corvessa-client";
    a[1] = "session-1";
    a[2] = "peer-identity";
    a[5] = "1920";
    a[6] = "1080";
    a[7] = "60";
    a[9] = "Speakers";
    a[12] = "0";
    a[13] = "1";
    a[17] = "20";
    a[18] = "60";
    a[19] = "0";
    a[20] = "20";
    a[21] = "2";
    a[22] = "1";
    a[23] = "127.0.0.1";
    a[24] = "40000";
    a[25] = kKey;
    a[26] = "0";
    a[27] = "auto";
    a[28] = "darwin";
    a[29] = "req-1";
    a[30] = kBinding;
    a[31] = "7";
    return a;
}

std::optional<ZVClientLaunchConfiguration> parseWith(size_t index, const std::string& value) {
    auto a = launchList();
    a[index] = value;
    return ZVClientLaunchConfiguration::parse(a);
}

TEST(ZVClientLaunchArgumentsTest, ValidListDerivesItsValues) {
    auto c = ZVClientLaunchConfiguration::parse(launchList());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sessionID, "session-1");
    EXPECT_EQ(c->sessionKey.size(), 32u);
    EXPECT_EQ(c->sendEpoch, 7u);
    EXPECT_EQ(c->requestID, "req-1");
    EXPECT_EQ(c->adminSessionBinding, "req-1|" + kBinding);
    EXPECT_TRUE(c->peerIsDarwin);
    EXPECT_FALSE(c->peerIsLinux);
    EXPECT_FALSE(c->observedPeer);
    EXPECT_EQ(c->features, ZVDesktopSessionFeatures::defaults());
    EXPECT_EQ(c->streamSettings.resolution, ZVResolutionPreference::fixed(1920, 1080));
    EXPECT_EQ(c->streamSettings.codec, ZVCodecChoice::automatic);
    EXPECT_TRUE(c->currentCodecIsHevc);
    EXPECT_FALSE(c->fixedControllerPort);
    EXPECT_EQ(c->peerPort, 40000);
}

TEST(ZVClientLaunchArgumentsTest, RefusedLists) {
    auto shortList = launchList();
    shortList.pop_back();
    EXPECT_FALSE(ZVClientLaunchConfiguration::parse(shortList));
    const std::pair<size_t, std::string> refused[] = {
        {25, std::string(63, 'a')}, {25, std::string(65, 'a')}, {25, std::string(63, 'a') + "g"},
        {31, "0"}, {31, "65536"}, {31, "+7"}, {31, ""},
        {19, "-1"}, {19, "1025"}, {19, "x"},
        {20, "0"}, {20, "100001"}, {21, "3"}, {21, "-1"},
    };
    for (const auto& [index, value] : refused) EXPECT_FALSE(parseWith(index, value)) << index << "=" << value;
    EXPECT_TRUE(parseWith(19, "+7"));
    EXPECT_EQ(parseWith(19, "+7")->audio.microphoneSelection, 7);
    EXPECT_TRUE(parseWith(31, "00001"));
}

TEST(ZVClientLaunchArgumentsTest, ClampsAndDefaults) {
    EXPECT_EQ(parseWith(7, "500")->refreshRate, 480);
    EXPECT_EQ(parseWith(7, "10")->refreshRate, 24);
    EXPECT_EQ(parseWith(7, "fast")->refreshRate, 60);
    EXPECT_EQ(parseWith(17, "5")->audio.minimumBufferMs, 10);
    EXPECT_EQ(parseWith(17, "x")->audio.minimumBufferMs, 20);
    EXPECT_EQ(parseWith(18, "15")->audio.maximumBufferMs, 20);
    EXPECT_EQ(parseWith(18, "5000")->audio.maximumBufferMs, 1000);
    EXPECT_TRUE(parseWith(22, "auto")->audio.automaticBitrate);
    EXPECT_FALSE(parseWith(22, "0")->audio.automaticBitrate);
    EXPECT_EQ(parseWith(12, "70000")->localPort, 65535);
    EXPECT_TRUE(parseWith(12, "70000")->fixedControllerPort);
    EXPECT_EQ(parseWith(12, "-5")->localPort, 0);
    EXPECT_FALSE(parseWith(29, "bad.id")->requestID);
    EXPECT_FALSE(parseWith(29, "bad.id")->adminSessionBinding);
    EXPECT_FALSE(parseWith(30, std::string(63, 'a'))->adminSessionBinding);
    EXPECT_FALSE(parseWith(21, "0")->currentCodecIsHevc);
}

TEST(ZVClientLaunchArgumentsTest, ResolutionPreference) {
    auto a = launchList();
    a[5] = "-1";
    a[26] = "x";  // not an integer: the default follows the negative width
    EXPECT_EQ(ZVClientLaunchConfiguration::parse(a)->streamSettings.resolution, ZVResolutionPreference::client());
    a[26] = "0";
    EXPECT_EQ(ZVClientLaunchConfiguration::parse(a)->streamSettings.resolution, ZVResolutionPreference::host());
    EXPECT_EQ(parseWith(26, "1")->streamSettings.resolution, ZVResolutionPreference::client());
    EXPECT_EQ(parseWith(6, "0")->streamSettings.resolution, ZVResolutionPreference::host());
}

TEST(ZVClientLaunchArgumentsTest, FeatureTokensAndOptionalElements) {
    auto a = launchList();
    a.push_back("-");
    a.push_back("features1:req-1:2:60:2");
    a.push_back("hotkeys1:F10,F9");
    a.push_back("hotkeys1:F8");
    a.push_back("native6:9,fd12::1,fd12::2,80");
    auto c = ZVClientLaunchConfiguration::parse(a);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->features.flags, 2u);
    EXPECT_EQ(c->features.state, 2);
    EXPECT_EQ(c->hotkeysToken, "hotkeys1:F10,F9");
    EXPECT_EQ(c->nativePathTokens.size(), 1u);
    EXPECT_FALSE(c->observedPeer);

    auto twice = a;
    twice.push_back("features-extra");
    EXPECT_FALSE(ZVClientLaunchConfiguration::parse(twice));
    auto otherRequest = launchList();
    otherRequest.push_back("features1:req-2:2:60:2");
    EXPECT_FALSE(ZVClientLaunchConfiguration::parse(otherRequest));
    auto observed = launchList();
    observed.push_back("198.51.100.7");
    EXPECT_EQ(ZVClientLaunchConfiguration::parse(observed)->observedPeer, "198.51.100.7");

    EXPECT_EQ(parseLaunchFeatures(a, 40, "req-1"), ZVDesktopSessionFeatures::refused());
    EXPECT_EQ(parseLaunchFeatures(a, -1, "req-1"), ZVDesktopSessionFeatures::refused());
    EXPECT_EQ(parseLaunchFeatures(a, int64_t(a.size()), "req-1"), ZVDesktopSessionFeatures::defaults());
}

}  // namespace
}  // namespace corvessa
