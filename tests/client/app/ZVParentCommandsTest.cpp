#include "client/app/ZVParentCommands.h"

#include <gtest/gtest.h>

#include "client/app/ZVReconnectCommand.h"

namespace corvessa {
namespace {

const std::string kScope = "0123456789abcdef01234567";

TEST(ZVParentCommandsTest, Language) {
    EXPECT_EQ(parseLanguageCommand("ZV_LANGUAGE 1 zh-CN"), "zh-CN");
    EXPECT_EQ(parseLanguageCommand("ZV_LANGUAGE  1   en-US"), "en-US");
    for (const char* line : {"ZV_LANGUAGE 1 de-DE", "ZV_LANGUAGE 1 zh-CN extra", "ZV_LANGUAGE 2 zh-CN",
                             "ZV_LANGUAGE 1", "ZV_LANGUAGE 1 "}) {
        EXPECT_FALSE(parseLanguageCommand(line)) << line;
    }
}

TEST(ZVParentCommandsTest, ObservedAddressAndPunchPlan) {
    auto observed = parseClientObservedIP("ZV_CLIENT_OBSERVED_IP req 40000 7 198.51.100.7 " + kScope);
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->address, "198.51.100.7");
    EXPECT_EQ(observed->sendEpoch, 7u);
    EXPECT_TRUE(parseClientObservedIP("ZV_CLIENT_OBSERVED_IP req 40000 7 198.51.100.7 -"));
    for (const std::string& line : std::vector<std::string>{"ZV_CLIENT_OBSERVED_IP req 0 7 198.51.100.7 -", "ZV_CLIENT_OBSERVED_IP req 40000 7 198.51.100.07 -",
          "ZV_CLIENT_OBSERVED_IP req 40000 7 198.51.100.7 " + kScope.substr(1),
          "ZV_CLIENT_OBSERVED_IP re.q 40000 7 198.51.100.7 -", "ZV_CLIENT_OBSERVED_IP req 40000 7 198.51.100.7",
          "ZV_CLIENT_OBSERVED_IP req 40000 7 198.51.100.7 -\t"}) {
        EXPECT_FALSE(parseClientObservedIP(line)) << line;
    }

    std::string plan = "ZV_CLIENT_PUNCH_PLAN req 40000 7 198.51.100.7 " + kScope + " 4 1 -2399 1700000000000";
    auto parsed = parseClientPunchPlan(plan);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->localSockets, 4);
    EXPECT_TRUE(parsed->enabled);
    EXPECT_EQ(parsed->startOffsetMs, -2399);
    EXPECT_EQ(parsed->writtenAtMs, 1700000000000u);
    for (const std::string& line : std::vector<std::string>{"ZV_CLIENT_PUNCH_PLAN req 40000 7 198.51.100.7 - 4 1 0 1",
          "ZV_CLIENT_PUNCH_PLAN req 40000 7 198.51.100.7 " + kScope + " 5 1 0 1",
          "ZV_CLIENT_PUNCH_PLAN req 40000 7 198.51.100.7 " + kScope + " 1 1 -2400 1",
          "ZV_CLIENT_PUNCH_PLAN req 40000 7 198.51.100.7 " + kScope + " 1 2 0 1",
          "ZV_CLIENT_PUNCH_PLAN req 40000 7 198.51.100.7 " + kScope + " 1 1 0 " + std::string(17, '1')}) {
        EXPECT_FALSE(parseClientPunchPlan(line)) << line;
    }
}

TEST(ZVParentCommandsTest, Punch) {
    auto punch = parseClientPunch("ZV_CLIENT_PUNCH  req 40000 198.51.100.7 3 5000 5000 5001");
    ASSERT_TRUE(punch);
    EXPECT_EQ(punch->batch, 3u);
    ASSERT_EQ(punch->targets.size(), 2u);
    EXPECT_EQ(punch->targets[1].port, 5001);
    std::string nine = "ZV_CLIENT_PUNCH req 40000 198.51.100.7 3";
    for (int i = 0; i < 9; ++i) nine.append(" ").append(std::to_string(5000 + i));
    for (const std::string& line : {std::string("ZV_CLIENT_PUNCH req 40000 198.51.100.7 3 1023"), nine,
                                    std::string("ZV_CLIENT_PUNCH req 40000 198.51.100.7 0 5000"),
                                    std::string("ZV_CLIENT_PUNCH req 40000 198.51.100.7 3"),
                                    std::string("ZV_CLIENT_PUNCH req 40000 host.example 3 5000"),
                                    "ZV_CLIENT_PUNCH req 40000 198.51.100.7 3 5000 " + std::string(600, '1')}) {
        EXPECT_FALSE(parseClientPunch(line)) << line;
    }
    EXPECT_TRUE(parseClientPunchPause("ZV_CLIENT_PUNCH_PAUSE req 40000"));
    EXPECT_FALSE(parseClientPunchPause("ZV_CLIENT_PUNCH_PAUSE req 40000 1"));
    EXPECT_FALSE(parseClientPunch("ZV_CLIENT_PUNCH_PAUSE req 40000"));
    EXPECT_EQ(candidatePunchEventLine(false, 9), R"({"type":"candidate-punch","batch":9,"queued":false})");
}

TEST(ZVParentCommandsTest, ProbeSettingsAndRemoteMetrics) {
    EXPECT_FALSE(parseProbeCommand("ZV_PROBE2 198.51.100.7 4000 " + std::string(94, 'a')));
    auto probe = parseProbeCommand("ZV_PROBE2 198.51.100.7 4000 " + std::string(96, 'a'));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->payload.size(), 48u);
    EXPECT_FALSE(parseProbeCommand("ZV_PROBE2 198.51.100.7 70000 " + std::string(96, 'a')));

    auto settings = parseSettingsCommand("ZV_SETTINGS host 60 2 0 1 20 1 0");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->resolution, ZVResolutionPreference::host());
    EXPECT_TRUE(settings->automaticBitrate);
    auto fixed = parseSettingsCommand("ZV_SETTINGS\t1920x1080  +60 1 1 0 100000 0 1024");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->resolution, ZVResolutionPreference::fixed(1920, 1080));
    for (const char* line : {"ZV_SETTINGS 1920x 60 2 0 1 20 1 0", "ZV_SETTINGS 1920x1080x1 60 2 0 1 20 1 0",
                             "ZV_SETTINGS 8193x1080 60 2 0 1 20 1 0", "ZV_SETTINGS host 23 2 0 1 20 1 0",
                             "ZV_SETTINGS host 60 3 0 1 20 1 0", "ZV_SETTINGS host 60 2 2 1 20 1 0",
                             "ZV_SETTINGS host 60 2 0 1 20 1 1025", "ZV_SETTINGS host 60 2 0 1 20 1"}) {
        EXPECT_FALSE(parseSettingsCommand(line)) << line;
    }

    EXPECT_EQ(parseRemoteMetricsCommand("ZV_REMOTE_METRICS 1 12.5")->encodeMs, 12.5);
    EXPECT_FALSE(parseRemoteMetricsCommand("ZV_REMOTE_METRICS 1 -")->encodeMs);
    for (const char* line : {"ZV_REMOTE_METRICS 1 60000.5", "ZV_REMOTE_METRICS 1 -1", "ZV_REMOTE_METRICS 1 nan",
                             "ZV_REMOTE_METRICS 1 inf", "ZV_REMOTE_METRICS 2 1", "ZV_REMOTE_METRICS 1 1ms"}) {
        EXPECT_FALSE(parseRemoteMetricsCommand(line)) << line;
    }
}

TEST(ZVParentCommandsTest, ConnectingCard) {
    // "Mac" in lower-case hexadecimal.
    auto card = parseConnectingCommand("ZV_CONNECTING 1 req 7 reconnecting 4d6163 2 5 10.0.0.8:4000");
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->reconnecting);
    EXPECT_EQ(card->device, "Mac");
    EXPECT_EQ(card->attempt, 2u);
    auto none = parseConnectingCommand("ZV_CONNECTING\t1 req 7 connecting - 0 0 a");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->device);
    for (const char* line : {"ZV_CONNECTING 1 req 007 connecting - 0 0 a", "ZV_CONNECTING 1 req 7 connecting - 2 1 a",
                             "ZV_CONNECTING 1 req 7 connecting - 1 4097 a", "ZV_CONNECTING 1 req 7 connecting 4D6163 1 1 a",
                             "ZV_CONNECTING 1 req 7 connecting 0a 1 1 a", "ZV_CONNECTING 1 req 7 connecting ff 1 1 a",
                             "ZV_CONNECTING 1 req 7 waiting - 1 1 a", "ZV_CONNECTING 1 req 0 connecting - 1 1 a",
                             "ZV_CONNECTING 1 req 7 connecting - 0 1 a"}) {
        EXPECT_FALSE(parseConnectingCommand(line)) << line;
    }
}

TEST(ZVParentCommandsTest, Hotkeys) {
    EXPECT_EQ(parseHotkeysCommand("ZV_HOTKEYS hotkeys1:F10"), "hotkeys1:F10");
    EXPECT_FALSE(parseHotkeysCommand("ZV_HOTKEYS hotkeys2:F10"));
    EXPECT_FALSE(parseHotkeysCommand("ZV_HOTKEYS hotkeys1:" + std::string(400, 'a')));
    EXPECT_EQ(makeHotkeyProfile(std::nullopt).bindings[0].canonical, ZVHotkeyProfile().bindings[0].canonical);
}

TEST(ZVParentCommandsTest, Reconnect) {
    const std::string key(64, 'b');
    const std::string tag(64, 'C');
    const std::string base = "ZV_RECONNECT 2 198.51.100.7 4000 " + key + " 9 req " + tag + " auto - 0 auto -";
    auto parsed = parseReconnectCommand(base);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sendEpoch, 9u);
    EXPECT_EQ(parsed->features, ZVDesktopSessionFeatures::defaults());
    const std::string v4 = "ZV_RECONNECT 4 198.51.100.7 4000 " + key + " 9 req " + tag +
                           " auto 10.0.0.1 65535 10.0.0.2 198.51.100.8 features1:req:2:60:2 native6:5,fd12::1,fd12::2,80";
    auto full = parseReconnectCommand(v4);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->observedPeerAddress, "198.51.100.8");
    EXPECT_EQ(full->nativePeerHost, "fd12::2");
    EXPECT_EQ(full->nativeSendEpoch, 5u);
    const std::string refused[] = {
        "ZV_RECONNECT 3 198.51.100.7 4000 " + key + " 9 req " + tag + " auto - 0 auto -",
        "ZV_RECONNECT 2 198.51.100.7 4000 " + key + " 9 req " + tag + " auto - 0 auto - features1:req:0:60:0",
        "ZV_RECONNECT 2 198.51.100.7 4000 " + key + " 9 req " + tag + " auto - 70000 auto -",
        "ZV_RECONNECT 2 198.51.100.7 0 " + key + " 9 req " + tag + " auto - 0 auto -",
        "ZV_RECONNECT 2 host.example 4000 " + key + " 9 req " + tag + " auto - 0 auto -",
        "ZV_RECONNECT 2 198.51.100.7 4000 " + key + " 0 req " + tag + " auto - 0 auto -",
        "ZV_RECONNECT 2 198.51.100.7 4000 " + key + " 9 r.q " + tag + " auto - 0 auto -",
        "ZV_RECONNECT 2 198.51.100.7 4000 " + key + " 9 req " + tag + " auto - 0 auto 198.51.100.08",
        "ZV_RECONNECT 4 198.51.100.7 4000 " + key + " 9 req " + tag +
            " auto - 0 auto - features1:req:2:60:2 native6:9,fd12::1,fd12::2,80",
        "ZV_RECONNECT 3 198.51.100.7 4000 " + key + " 9 req " + tag + " auto - 0 auto - features1:other:2:60:2",
        // The peer and bind address go to the link: text it would refuse is refused here.
        "ZV_RECONNECT 2 198.051.100.7 4000 " + key + " 9 req " + tag + " auto - 0 auto -",
        "ZV_RECONNECT 2 198.51.100.7 4000 " + key + " 9 req " + tag + " 010.0.0.1 - 0 auto -",
        "ZV_RECONNECT 2 fe80::1%eth0 4000 " + key + " 9 req " + tag + " auto - 0 auto -",
        // A native field that gives no path.
        "ZV_RECONNECT 4 198.51.100.7 4000 " + key + " 9 req " + tag + " auto - 0 auto - features1:req:2:60:2 native6:x",
        "ZV_RECONNECT",
    };
    for (const auto& line : refused) EXPECT_FALSE(parseReconnectCommand(line)) << line;
    EXPECT_TRUE(isDottedIPv4Text("010.0.0.1"));
    EXPECT_FALSE(isDottedIPv4Text("256.0.0.1"));
    EXPECT_FALSE(isDottedIPv4Text("1..0.1"));
}

}  // namespace
}  // namespace corvessa
