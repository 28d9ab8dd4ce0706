#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CommandParsers.h"
#include "host/app/ZVHostCommandParsers.h"
#include "host/app/ZVHostLaunchArguments.h"

using namespace corvessa;

namespace {

const std::string key64(64, 'a');
const std::string identity64 = std::string(32, '0') + std::string(32, 'F');
const std::string clip32 = "0123456789abcdef0123456789abcdef";

std::optional<ZVHostPeerCommand> peer(const std::string& line) { return parsePeerCommand(splitOnSpaces(line)); }

}  // namespace

TEST(HostPeerCommand, Grammar) {
    std::string base = "ZV_PEER 192.0.2.7 5000 " + key64 + " 7 " + identity64;
    struct Case { std::string line; bool valid; };
    const Case cases[] = {
        {base, true},
        {"ZV_PEER - 0 " + key64 + " 1 " + identity64, true},
        {base + " req-1", true},
        {base + " req-1 " + clip32, true},
        {base + " req-1 -", false},  // with 8 tokens "-" is not a clipboard session
        {base + " req-1 - features1:req-1:0:60:0", true},
        {base + " req-1 " + clip32 + " features1:req-1:34:60:2", true},
        {base + " req-1 - features1:other:0:60:0", false},  // features of another request
        {base + " req-1 - features1:req-1:34:60:1", false},
        {base + " req-1 - features1:req-1:0:60:0 native6-pending", true},
        {base + " req-1 - features1:req-1:0:60:0 native6", false},
        {base + " req-1 - features1:req-1:0:60:0 native6-pending x", false},
        {"ZV_PEER 192.0.2.7 65536 " + key64 + " 7 " + identity64, false},
        {"ZV_PEER 192.0.2.7 5000 " + key64 + " 0 " + identity64, false},
        {"ZV_PEER 192.0.2.7 5000 " + key64 + " 65536 " + identity64, false},
        {"ZV_PEER 192.0.2.7 5000 " + key64.substr(1) + " 7 " + identity64, false},
        {"ZV_PEER 192.0.2.7 5000 " + key64 + " 7 " + identity64.substr(1), false},
        {"ZV_PEER 192.0.2.7 5000 " + key64 + " 7 " + std::string(64, 'g'), false},
        {base + " req.1", false},
        {base + " " + std::string(65, 'r'), false},
        {base + " req-1 " + std::string(32, 'A'), false},  // upper-case clipboard session
        {"ZV_PEER 192.0.2.7 5000 " + key64 + " 7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(peer(c.line).has_value(), c.valid);
    }

    auto parsed = peer(base + " req-1 - features1:req-1:128:120:2 native6-pending");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "192.0.2.7");
    EXPECT_EQ(parsed->port, 5000);
    EXPECT_EQ(parsed->key.size(), 32u);
    EXPECT_EQ(parsed->sendEpoch, 7u);
    EXPECT_EQ(parsed->requestID, "req-1");
    EXPECT_FALSE(parsed->clipboardSession);
    EXPECT_EQ(parsed->features, (ZVDesktopSessionFeatures{128, 120, 2}));
    EXPECT_TRUE(parsed->nativePathPending);

    auto none = peer("ZV_PEER - 0 " + key64 + " 1 " + identity64);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->host);
    EXPECT_EQ(none->hostToken, "-");
    EXPECT_FALSE(none->requestID);
    EXPECT_EQ(none->features, ZVDesktopSessionFeatures::defaults());
}

TEST(HostPunchCommand, Grammar) {
    auto parse = [](const std::string& line) { return parsePunchCommand(splitOnSpaces(line)); };
    EXPECT_TRUE(parse("ZV_PUNCH r 192.0.2.1 4000"));
    EXPECT_FALSE(parse("ZV_PUNCH r 192.0.2.1"));
    EXPECT_FALSE(parse("ZV_PUNCH r 192.0.2.1 0"));
    EXPECT_FALSE(parse("ZV_PUNCH r 192.0.2.1 123456"));
    EXPECT_FALSE(parse("ZV_PUNCH r 192.0.2.01 4000"));
    EXPECT_FALSE(parse("ZV_PUNCH r.x 192.0.2.1 4000"));
    EXPECT_FALSE(parse("ZV_PUNCH r 192.0.2.1 4000 192.0.2.2 x"));  // one bad pair spoils all
    auto repeated = parse("ZV_PUNCH r 192.0.2.1 4000 192.0.2.1 4000 192.0.2.1 4001");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->endpoints.size(), 2u);
    EXPECT_FALSE(parse("ZV_PUNCH r 1.1.1.1 1 1.1.1.2 1 1.1.1.3 1 1.1.1.4 1 1.1.1.5 1"));
}

TEST(HostRangePunchCommand, Grammar) {
    const std::string scope = "0123456789abcdef01234567";
    auto parse = [](const std::string& line) { return parseRangePunchCommand(line, splitOnSpaces(line)); };
    std::string range = "ZV_PUNCH_RANGE r 192.0.2.1 4000 4001 4002 5000 5001 5002 1 " + scope + " 1 192.0.2.1";
    std::string dual = "ZV_PUNCH_DUAL r 192.0.2.1 4000 0 0 5000 5001 0 1 " + scope + " 0 -2399 1700000000000";
    struct Case { std::string line; bool valid; };
    const Case cases[] = {
        {range, true},
        {dual, true},
        {"ZV_PUNCH_RANGE r 192.0.2.1 0 0 0 5000 0 0 0 - 0", true},
        {"ZV_PUNCH_RANGE r 192.0.2.1 0 1 0 5000 0 0 0 - 0", false},      // alternate without local port
        {"ZV_PUNCH_RANGE r 192.0.2.1 0 0 0 5000 0 0 1 - 0", false},      // "-" needs enabled 0
        {"ZV_PUNCH_RANGE r 192.0.2.1 0 0 0 5000 0 0 0 " + scope + " 0", false},  // scope needs alternate
        {"ZV_PUNCH_RANGE r 192.0.2.1 0 0 0 0 5001 0 0 " + scope + " 0", false},  // remote port 0
        {"ZV_PUNCH_DUAL r 192.0.2.1 4000 0 0 5000 5001 0 1 - 0 0 1", false},     // dual needs a scope
        {"ZV_PUNCH_DUAL r 192.0.2.1 4000 0 0 5000 5001 0 1 " + scope + " 0 -2400 1", false},
        {"ZV_PUNCH_RANGE r 192.0.2.1 4000 0 0 5000 5001 0 1 " + scope + " 1 192.0.2.9", false},  // remote not allowed
        {"ZV_PUNCH_RANGE r 192.0.2.1 4000 0 0 5000 5001 0 1 " + scope + " 2 192.0.2.1 192.0.2.1", false},
        {"ZV_PUNCH_RANGE r 192.0.2.1 4000 0 0 5000 5001 0 1 " + scope + " 2 192.0.2.1", false},  // count mismatch
        {"ZV_PUNCH_RANGE r 192.0.2.1 4000 0 0 5000 5001 0 2 " + scope + " 0", false},
        {range + "\t", false},  // not printable ASCII
        {range + std::string(500, ' '), false},  // over 512 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse(c.line).has_value(), c.valid);
    }
    auto parsed = parse(range);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->localHint);
    EXPECT_EQ(parsed->localHint->alternate, 4001);
    EXPECT_EQ(parsed->remoteHint.mapped, 5002);
    EXPECT_FALSE(parsed->dual);
    auto parsedDual = parse(dual);
    ASSERT_TRUE(parsedDual);
    EXPECT_FALSE(parsedDual->localHint->alternate);
    EXPECT_EQ(parsedDual->startOffsetMs, -2399);
    EXPECT_EQ(parsedDual->writtenAtMs, 1700000000000u);
}

TEST(HostSmallCommands, Grammar) {
    EXPECT_TRUE(isPermissionsCheckLine("  ZV_PERMISSIONS_CHECK  "));
    EXPECT_FALSE(isPermissionsCheckLine("ZV_PERMISSIONS_CHECK now"));
    EXPECT_TRUE(isClipboardSessionToken(clip32));
    EXPECT_FALSE(isClipboardSessionToken(clip32.substr(1)));

    auto align = [](const std::string& line) { return parseMediaAlignPort(splitOnSpaces(line)); };
    EXPECT_EQ(align("ZV_MEDIA_ALIGN 1024"), 1024);
    EXPECT_EQ(align("ZV_MEDIA_ALIGN 1023"), std::nullopt);
    EXPECT_EQ(align("ZV_MEDIA_ALIGN 1024 x"), std::nullopt);

    auto probe = [](const std::string& line) { return parseProbeCommand(splitOnSpaces(line)); };
    EXPECT_TRUE(probe("ZV_PROBE2 127.0.0.1 9 " + std::string(96, 'a')));
    EXPECT_FALSE(probe("ZV_PROBE2 127.0.0.1 9 " + std::string(94, 'a')));    // 47 bytes
    EXPECT_TRUE(probe("ZV_PROBE2 127.0.0.1 9 " + std::string(1024, 'a')));
    EXPECT_FALSE(probe("ZV_PROBE2 127.0.0.1 9 " + std::string(1026, 'a')));  // 513 bytes
    EXPECT_FALSE(probe("ZV_PROBE2 127.0.0.1 -1 " + std::string(96, 'a')));

    auto key = [](const std::string& line) { return parseLocalDisconnectKeyCommand(splitOnSpaces(line)); };
    EXPECT_EQ(key("ZV_LOCAL_DISCONNECT_KEY 1")->binding.canonical, "F12");
    EXPECT_EQ(key("ZV_LOCAL_DISCONNECT_KEY 1 Ctrl+Q+")->binding.canonical, "F12");
    EXPECT_EQ(key("ZV_LOCAL_DISCONNECT_KEY 1 ctrl+alt+d")->binding.canonical, "Ctrl+Alt+D");
    EXPECT_FALSE(key("ZV_LOCAL_DISCONNECT_KEY 1")->arm == false);
    EXPECT_FALSE(key("ZV_LOCAL_DISCONNECT_KEY 2"));
    EXPECT_FALSE(key("ZV_LOCAL_DISCONNECT_KEY 1 F1 F2"));
}

TEST(HostLaunchArguments, Positions) {
    auto args = [](std::vector<std::string> rest) {
        rest.insert(rest.begin(), "corvessa-host");
        return ZVHostLaunchArguments::parse(rest);
    };
    EXPECT_FALSE(ZVHostLaunchArguments::parse({"corvessa-host"}));
    auto defaults = args({"s"});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->refreshRate, 60);
    EXPECT_EQ(defaults->bitrateMbps, 10);
    EXPECT_EQ(defaults->codec, ZVVideoCodec::hevc);
    EXPECT_TRUE(defaults->automaticCodec);
    EXPECT_EQ(defaults->listenerAddress, "auto");

    std::vector<std::string> full(20, "x");
    full[0] = "s";
    auto at = [&](size_t index, std::string value) {
        auto copy = full;
        copy[index - 1] = std::move(value);
        return args(copy);
    };
    EXPECT_EQ(at(18, "abc")->refreshRate, 60);
    EXPECT_EQ(at(5, "90")->refreshRate, 90);    // index 18 not a number: index 5
    EXPECT_EQ(at(18, "0")->refreshRate, 1);
    EXPECT_EQ(at(18, "500")->refreshRate, 240);
    EXPECT_EQ(at(5, "500")->refreshRate, 240);  // the clamp holds whichever argument gave the rate
    EXPECT_EQ(at(5, "-3")->refreshRate, 1);
    EXPECT_EQ(at(6, "7")->codec, ZVVideoCodec::hevc);
    EXPECT_FALSE(at(6, "7")->automaticCodec);
    EXPECT_EQ(at(6, "0")->codec, ZVVideoCodec::h264);
    EXPECT_TRUE(at(6, "zz")->automaticCodec);
    EXPECT_EQ(at(4, "0")->bitrateMbps, 1);
    EXPECT_EQ(at(12, "70000")->configuredListenerPort, 65535);
    EXPECT_EQ(at(16, "-5")->requestedWidth, 0);
    EXPECT_EQ(at(19, "::1")->listenerAddress, "::1");
    EXPECT_EQ(args({"s", "1"})->listenerAddress, "auto");
}
