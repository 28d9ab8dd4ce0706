#include "peerlink/ZVLocalIPv6Discovery.h"

#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/EventLine.h"

namespace corvessa {
namespace {

using namespace ZVNativeIPv6;

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

Address bytesOf(const char* text) { return *parseIPv6Address(text); }

Address maskOf(int prefix) {
    Address mask{};
    for (int i = 0; i < prefix; ++i) mask[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
    return mask;
}

// A snapshot builder: each added address is listed and carries the given kernel flags.
struct Snapshot {
    InterfaceSnapshot value{true, {}, true, {}};
    Snapshot& v6(const std::string& name, const char* text, uint32_t flags = 0, unsigned ifFlags = kUpRunning,
                 uint32_t scopeID = 0, int prefix = 64) {
        InterfaceEntry entry;
        entry.name = name;
        entry.flags = ifFlags;
        entry.family = AF_INET6;
        entry.address = bytesOf(text);
        entry.scopeID = scopeID;
        entry.netmask = maskOf(prefix);
        entry.numericHost = text;
        value.entries.push_back(entry);
        value.addressFlags[{name, entry.address}] = flags;
        return *this;
    }
    Snapshot& v4(const std::string& name, const char* text) {
        InterfaceEntry entry;
        entry.name = name;
        entry.flags = kUpRunning;
        entry.family = AF_INET;
        entry.numericHost = text;
        value.entries.push_back(entry);
        return *this;
    }
};

std::string run(const std::vector<std::string>& arguments, const InterfaceSnapshot& snapshot, int* status) {
    std::string captured;
    setStandardOutputSinkForTesting([&](std::string_view text) { captured.append(text); });
    *status = printLocalIPv6Candidates(arguments, snapshot);
    setStandardOutputSinkForTesting(nullptr);
    return captured;
}

TEST(ZVLocalIPv6DiscoveryTest, AddressRules) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
        const char* scope;      // nullptr: not usable
    };
    const Case cases[] = {
        {"2a00:1450:4001:0829:0000:0000:0000:200e", "2a00:1450:4001:829::200e", "global"},
        {"fd12::1", "fd12::1", "lan"},
        {"fc00::5", "fc00::5", "lan"},
        {"::1", "::1", nullptr},
        {"::", "::", nullptr},
        {"::ffff:10.0.0.1", nullptr, nullptr},
        {"::10.0.0.1", nullptr, nullptr},
        {"fe80::1", "fe80::1", nullptr},
        {"fe80::1%en0", nullptr, nullptr},
        {"2001:db8::1", "2001:db8::1", nullptr},
        {"2002:c000:204::1", "2002:c000:204::1", nullptr},
        {"2001:0:1::1", "2001:0:1::1", nullptr},
        {"2001:10::1", "2001:10::1", nullptr},
        {"2001:2f::1", "2001:2f::1", nullptr},
        {"2001:30::1", "2001:30::1", "global"},
        {"2001:2:0::1", "2001:2::1", nullptr},
        {"2001:2:1::1", "2001:2:1::1", "global"},
        {"3fff:0fff::1", "3fff:fff::1", nullptr},
        {"3fff:1000::1", "3fff:1000::1", "global"},
        {"4000::1", "4000::1", nullptr},
        {"1fff::1", "1fff::1", nullptr},
        {"10.0.0.1", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto canonical = canonicalIPv6(c.text);
        if (c.canonical) {
            ASSERT_TRUE(canonical) << c.text;
            EXPECT_EQ(*canonical, c.canonical);
            auto scope = addressScope(*canonical);
            EXPECT_EQ(scope.has_value(), c.scope != nullptr) << c.text;
            if (scope && c.scope) {
                EXPECT_EQ(*scope, c.scope);
            }
        } else {
            EXPECT_FALSE(canonical) << c.text;
        }
    }
    EXPECT_FALSE(parseIPv6Address(std::string(46, '1')));
    EXPECT_EQ(netmaskPrefixLength(maskOf(64)), 64);
    EXPECT_EQ(netmaskPrefixLength(maskOf(0)), 0);
    EXPECT_EQ(netmaskPrefixLength(maskOf(128)), 128);
    Address broken = maskOf(8);
    broken[2] = 1;
    EXPECT_FALSE(netmaskPrefixLength(broken));
}

TEST(ZVLocalIPv6DiscoveryTest, UsageErrorsExitTwoWithoutOutput) {
    Snapshot s;
    s.v6("eth0", "2a00::1");
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"c", "--local-ipv6"}, {"c", "--local-ipv6", "0"}, {"c", "--local-ipv6", "65536"},
          {"c", "--local-ipv6", "+80"}, {"c", "--local-ipv6", ""}, {"c", "--local-ipv6", "123456"},
          {"c", "--local-ipv6", "80", "auto", "x"}}) {
        int status = -1;
        EXPECT_EQ(run(arguments, s.value, &status), "");
        EXPECT_EQ(status, 2);
    }
    int status = -1;
    EXPECT_EQ(run({"c", "--local-ipv6", "00080"}, s.value, &status),
              "[{\"address\":\"2a00::1\",\"family\":6,\"interfaceName\":\"eth0\",\"port\":80,\"prefixLength\":64,"
              "\"temporary\":false}]\n");
    EXPECT_EQ(status, 0);
}

TEST(ZVLocalIPv6DiscoveryTest, FiltersAndOrdersCandidates) {
    Snapshot s;
    s.v6("lo", "2a00::99", 0, kUpRunning | IFF_LOOPBACK)
        .v6("down0", "2a00::98", 0, IFF_UP)
        .v6("eth0", "fe80::1", 0, kUpRunning, 2)
        .v6("eth0", "fd00::1")                          // lan: after every global address
        .v6("eth0", "2a00::10", kFlagTemporary)         // temporary: after the stable one
        .v6("eth0", "2a00::20")                         // stable
        .v6("eth0", "2a00::30", kFlagDeprecated)
        .v6("eth0", "2a00::31", kFlagTentative)
        .v6("eth0", "2a00::32", kFlagOptimistic)
        .v6("eth0", "2a00::33", kFlagDadFailed)
        .v6("eth0", "2001:db8::1")
        .v6("averyveryverylongname", "2a00::40")
        .v6("wlan0", "2a00::20", kFlagTemporary);  // same address again, ranks worse: kept from eth0
    auto found = candidates(interfaceAddresses("auto", s.value), 4000);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].address, "2a00::20");
    EXPECT_EQ(found[0].interfaceName, "eth0");
    EXPECT_EQ(found[1].address, "2a00::10");
    EXPECT_EQ(found[2].address, "fd00::1");
    EXPECT_EQ(found[2].scope, "lan");

    // A later address with a better rank replaces the kept one.
    Snapshot t;
    t.v6("wlan0", "2a00::20", kFlagTemporary).v6("eth0", "2a00::20");
    found = candidates(interfaceAddresses("auto", t.value), 4000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].interfaceName, "eth0");
}

TEST(ZVLocalIPv6DiscoveryTest, RankWithoutKnownTemporaryFlagUsesTheHardwareIdentifier) {
    std::vector<InterfaceAddress> list = {
        {"eth0", "2a00::1234:5678:9abc:def0", 64, std::nullopt, false, false, false, std::nullopt, std::nullopt},
        {"eth0", "2a00::211:22ff:fe33:4455", 64, std::nullopt, false, false, false, std::nullopt, std::nullopt},
        {"eth0", "2a00::1", 200, std::nullopt, false, false, false, 0u, std::nullopt},
    };
    auto found = candidates(list, 1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, "2a00::211:22ff:fe33:4455");
    EXPECT_TRUE(candidates(list, 0).empty());
}

TEST(ZVLocalIPv6DiscoveryTest, ScopeSelectsTheInterfaceThatCarriesTheAddress) {
    Snapshot s;
    s.v4("eth0", "192.0.2.7").v6("eth0", "2a00::1").v6("eth1", "2a00::2");
    auto found = candidates(interfaceAddresses("192.0.2.7", s.value), 80);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].interfaceName, "eth0");
    found = candidates(interfaceAddresses("2a00:0::2", s.value), 80);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].interfaceName, "eth1");
    int status = -1;
    EXPECT_EQ(run({"c", "--local-ipv6", "80", "2a00::77"}, s.value, &status), "[]\n");
    EXPECT_EQ(status, 0);
}

TEST(ZVLocalIPv6DiscoveryTest, AtMostSixteenAndMissingSystemListsGiveEmpty) {
    Snapshot s;
    for (int i = 1; i <= 20; ++i) s.v6("eth0", ("2a00::" + std::to_string(i)).c_str());
    auto found = candidates(interfaceAddresses("auto", s.value), 80);
    ASSERT_EQ(found.size(), 16u);
    EXPECT_EQ(found[15].address, "2a00::16");
    InterfaceSnapshot none;
    EXPECT_TRUE(interfaceAddresses("auto", none).empty());
    s.value.flagsAvailable = false;
    EXPECT_TRUE(interfaceAddresses("auto", s.value).empty());
}

TEST(ZVLocalIPv6DiscoveryTest, RealSystemListNeverOffersLoopbackOrLinkLocal) {
    auto snapshot = systemInterfaces();
    for (const auto& candidate : candidates(interfaceAddresses("auto", snapshot), 9000)) {
        EXPECT_NE(candidate.address, "::1");
        EXPECT_FALSE(candidate.address.starts_with("fe80"));
        EXPECT_TRUE(addressScope(candidate.address).has_value());
    }
}

TEST(ZVLocalIPv6DiscoveryTest, NativePathTokens) {
    auto one = parseNativePathArguments("native6:7,fd12::1,fd12::2,80");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], (ZVNativePathConfig{"fd12::1", "fd12::2", 80, 7}));

    auto two = parseNativePathArguments("native6s:7,2a00:0::1,2a00::2,00080;8,fd12::1,fd12::2,65535");
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0], (ZVNativePathConfig{"2a00::1", "2a00::2", 80, 7}));
    EXPECT_EQ((*two)[1].sendEpoch, 8u);

    std::string nine = "native6s:";
    for (int i = 1; i <= 9; ++i) nine += (i > 1 ? ";" : "") + std::to_string(i) + ",fd12::1,fd12::2," + std::to_string(100 + i);
    const std::string refused[] = {
        "native6s:7,fd12::1,fd12::2,80;7,fd12::1,fd12::3,80",
        "native6s:7,fd12::1,fd12::2,80;8,fd12:0::1,fd12::2,80",
        "native6s:",
        "native6s:7,fd12::1,fd12::2,80;",
        nine,
        "native6:7,fe80::1%en0,fd12::2,80",
        "native6:7,::1,fd12::2,80",
        "native6:7,fe80::1,fd12::2,80",
        "native6:7,fd12::1,2001:db8::1,80",
        "native6:0,fd12::1,fd12::2,80",
        "native6:65536,fd12::1,fd12::2,80",
        "native6:7,fd12::1,fd12::2,0",
        "native6:7,fd12::1,fd12::2,65536",
        "native6:7,fd12::1,fd12::2",
        "native6:7,fd12::1,fd12::2,80,1",
        "native6:+7,fd12::1,fd12::2,80",
        "native6:7,fd12::1,fd12::2,8a",
        "native6:7,10.0.0.1,fd12::2,80",
        "native7:7,fd12::1,fd12::2,80",
        "native6:7,fd12::1,fd12::2,80;8,fd12::1,fd12::3,80",
        "native6s:1,fd12::1,fd12::2," + std::string(1010, '0') + "8",
    };
    for (const auto& token : refused) EXPECT_FALSE(parseNativePathArguments(token)) << token;
}

}  // namespace
}  // namespace corvessa
