#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVSocketAddress.h"
#include "peerlink/ZVUDPAddressBook.h"
#include "peerlink/ZVWireError.h"

using namespace corvessa;

namespace {

ZVUDPAddress v6Address(const char* text, uint16_t port) {
    ZVUDPAddress a;
    a.raw.sin6_family = AF_INET6;
    a.raw.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.raw.sin6_addr);
    return a;
}

uint32_t v4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

ZVWireError::Kind kindOf(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const ZVWireError& e) {
        if (text) *text = e.text();
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return ZVWireError::Kind::timeout;
}

}  // namespace

TEST(EndpointText, IPv4IsStrictDotted) {
    struct Case { const char* text; int64_t port; bool ok; } cases[] = {
        {"10.0.0.1", 1, true}, {"223.255.255.255", 65535, true}, {"1.2.3.4", 0, false}, {"1.2.3.4", 65536, false},
        {"010.0.0.1", 1, false}, {"1.2.3", 1, false}, {"1.2.3.4.5", 1, false}, {"1..2.3", 1, false},
        {"1.2.3.256", 1, false}, {"0.1.2.3", 1, false}, {"224.0.0.1", 1, false}, {"100.100.100.1000", 1, false},
        {"1.2.3.4 ", 1, false}, {"", 1, false}, {"a.b.c.d", 1, false},
    };
    for (auto c : cases) EXPECT_EQ(parseIPv4Endpoint(c.text, c.port).has_value(), c.ok) << c.text;
    auto e = parseIPv4Endpoint("192.0.2.1", 7);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->address, v4("192.0.2.1"));
    EXPECT_EQ(e->port, 7);
    EXPECT_EQ(ipv4AddressText(e->address), "192.0.2.1");
}

TEST(EndpointText, IPv6AcceptsOnlyUsableNativeAddresses) {
    struct Case { std::string text; bool ok; } cases[] = {
        {"::1", false}, {"fe80::1%eth0", false}, {"fe80::1", false}, {"2001:db8::1", false}, {"64:ff9b::c000:201", false},
        {"2600::1", true}, {"fd00::1", true}, {"2002::1", false}, {"::ffff:10.0.0.1", false}, {"3fff::1", false},
        {"2001::1", false}, {"2001:10::1", false}, {"2001:2::1", false}, {"2001:4860::1", true},
        {std::string(46, '1'), false}, {"not-an-address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv6Endpoint(c.text, 443).has_value(), c.ok) << c.text;
    EXPECT_FALSE(parseIPv6Endpoint("2600::1", 0));
    auto e = parseIPv6Endpoint("2600::1", 443);
    ASSERT_TRUE(e);
    EXPECT_EQ(ipv6AddressText(e->address.data()), "2600::1");
}

TEST(SocketAddress, NativeEndpointRule) {
    EXPECT_TRUE(nativeIPv6Endpoint(v6Address("2600::1", 5)));
    EXPECT_TRUE(nativeIPv6Endpoint(v6Address("fd00::1", 5)));
    EXPECT_FALSE(nativeIPv6Endpoint(v6Address("fe80::1", 5)));
    EXPECT_FALSE(nativeIPv6Endpoint(v6Address("::ffff:10.0.0.1", 5)));
    EXPECT_FALSE(nativeIPv6Endpoint(v6Address("2600::1", 0)));
    ZVUDPAddress scoped = v6Address("2600::1", 5);
    scoped.raw.sin6_scope_id = 2;
    EXPECT_FALSE(nativeIPv6Endpoint(scoped));

    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(9000);
    in->sin_addr.s_addr = v4("10.1.2.3");
    auto mapped = sockaddrToUDPAddress(storage, sizeof(sockaddr_in));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, v6Address("::ffff:10.1.2.3", 9000));
    EXPECT_EQ(ipv4EndpointFromMapped(*mapped), (ZVIPv4Endpoint{v4("10.1.2.3"), 9000}));
    EXPECT_FALSE(sockaddrToUDPAddress(storage, 8));
}

TEST(Nat64, ExtractsEveryPrefixLength) {
    // 192.0.2.33 (c0 00 02 21) embedded under each RFC 6052 length.
    struct Case { const char* address; int length; } cases[] = {
        {"2600:db9:c000:221::", 4},   {"2600:db9:1c0:2:21::", 5},  {"2600:db9:122:c000:2:2100::", 6},
        {"2600:db9:122:3c0:0:221::", 7}, {"2600:db9:122:344:c0:2:2100:0", 8}, {"64:ff9b::c000:221", 12},
    };
    for (auto c : cases) {
        ZVUDPAddress address = v6Address(c.address, 4000);
        auto prefix = discoverNAT64Prefix(address, v4("192.0.2.33"));
        ASSERT_TRUE(prefix) << c.address;
        EXPECT_EQ(prefix->length, c.length) << c.address;
        EXPECT_EQ(ipv4EndpointFromNAT64(address, *prefix), (ZVIPv4Endpoint{v4("192.0.2.33"), 4000})) << c.address;
    }
    EXPECT_FALSE(discoverNAT64Prefix(v6Address("::ffff:192.0.2.33", 1), v4("192.0.2.33")));
}

TEST(Nat64, UnrelatedAddressTeachesNothing) {
    // A native answer that embeds the expected address under no length, or a non-zero suffix.
    EXPECT_FALSE(discoverNAT64Prefix(v6Address("2600::1", 1), v4("1.1.1.1")));
    EXPECT_FALSE(discoverNAT64Prefix(v6Address("64:ff9b::101:101", 1), v4("1.1.1.2")));
    EXPECT_FALSE(ipv4EndpointFromNAT64(v6Address("2600:db9:c000:221:0:1::", 1),
                                       ZVNAT64Prefix{{0x26, 0x00, 0x0d, 0xb9}, 4}));
}

TEST(LookupUDPAddresses, ChecksArgumentsAndOrdersMappedFirst) {
    std::vector<ZVUDPAddress> answer = {v6Address("2600::1", 80), v6Address("::ffff:10.0.0.1", 80),
                                        v6Address("2600::2", 80), v6Address("::ffff:10.0.0.2", 80)};
    int calls = 0;
    ZVUDPLookup lookup = [&](const std::string&, uint16_t, const addrinfo& hints) {
        ++calls;
        EXPECT_EQ(hints.ai_family, AF_UNSPEC);
        EXPECT_EQ(hints.ai_socktype, SOCK_DGRAM);
        EXPECT_EQ(hints.ai_protocol, IPPROTO_UDP);
        return answer;
    };
    auto named = lookupUDPAddresses("example.test", 80, lookup);
    ASSERT_EQ(named.size(), 4u);
    EXPECT_EQ(named[0], answer[1]);
    EXPECT_EQ(named[1], answer[3]);
    EXPECT_EQ(named[2], answer[0]);
    EXPECT_EQ(named[3], answer[2]);
    EXPECT_EQ(lookupUDPAddresses("10.0.0.1", 80, lookup), answer);  // literal: resolver order

    EXPECT_EQ(kindOf([&] { lookupUDPAddresses("", 80, lookup); }), ZVWireError::Kind::invalidArgument);
    EXPECT_EQ(kindOf([&] { lookupUDPAddresses(std::string(254, 'a'), 80, lookup); }), ZVWireError::Kind::invalidArgument);
    EXPECT_EQ(kindOf([&] { lookupUDPAddresses(std::string("a\0b", 3), 80, lookup); }), ZVWireError::Kind::invalidArgument);
    EXPECT_EQ(kindOf([&] { lookupUDPAddresses("a", 0, lookup); }), ZVWireError::Kind::invalidArgument);
    EXPECT_EQ(calls, 2);
    std::string text;
    ZVUDPLookup empty = [](const std::string&, uint16_t, const addrinfo&) { return std::vector<ZVUDPAddress>{}; };
    EXPECT_EQ(kindOf([&] { lookupUDPAddresses("a", 1, empty); }, &text), ZVWireError::Kind::resolveFailure);
    EXPECT_EQ(text, "udp address");
}

TEST(LookupUDPAddresses, SystemResolverMapsIPv4Literals) {
    auto addresses = lookupUDPAddresses("127.0.0.1", 5000, defaultAddressLookup);
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(ipv4EndpointFromMapped(addresses[0]), (ZVIPv4Endpoint{v4("127.0.0.1"), 5000}));
    std::string text;
    EXPECT_EQ(kindOf([&] { lookupUDPAddresses("nonexistent.invalid", 1, defaultAddressLookup); }, &text),
              ZVWireError::Kind::resolveFailure);
    EXPECT_EQ(text.rfind("getaddrinfo:", 0), 0u) << text;
}

TEST(AddressBook, CachesByAddressAndKeepsEachPort) {
    int calls = 0;
    ZVUDPAddressBook book([&](const std::string& host, uint16_t port, const addrinfo&) {
        ++calls;
        EXPECT_EQ(host, "192.0.2.1");
        return std::vector<ZVUDPAddress>{v6Address("::ffff:192.0.2.1", port)};
    });
    ZVUDPPeer a = book.resolve({v4("192.0.2.1"), 1000});
    ZVUDPPeer b = book.resolve({v4("192.0.2.1"), 2000});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(udpAddressPort(a.address), 1000);
    EXPECT_EQ(udpAddressPort(b.address), 2000);
    EXPECT_EQ(b.identity, ZVPeerEndpoint(ZVIPv4Endpoint{v4("192.0.2.1"), 2000}));
}

TEST(AddressBook, FailureIsHeldForTwoSeconds) {
    double now = 100;
    int calls = 0;
    ZVUDPAddressBook book(
        [&](const std::string&, uint16_t, const addrinfo&) -> std::vector<ZVUDPAddress> {
            ++calls;
            throw ZVWireError::resolveFailure("getaddrinfo:-2");
        },
        [&] { return now; });
    std::string text;
    EXPECT_EQ(kindOf([&] { book.resolve({v4("192.0.2.9"), 1}); }, &text), ZVWireError::Kind::resolveFailure);
    EXPECT_EQ(text, "getaddrinfo:-2");
    now = 101.9;
    EXPECT_EQ(kindOf([&] { book.resolve({v4("192.0.2.9"), 1}); }, &text), ZVWireError::Kind::resolveFailure);
    EXPECT_EQ(text, "cached udp failure");
    EXPECT_EQ(calls, 1);
    now = 102.1;
    kindOf([&] { book.resolve({v4("192.0.2.9"), 1}); });
    EXPECT_EQ(calls, 2);
}

TEST(AddressBook, ResetDuringLookupDiscardsItsResult) {
    ZVUDPAddressBook* self = nullptr;
    ZVUDPAddressBook book([&](const std::string&, uint16_t port, const addrinfo&) {
        self->reset();  // the network changed while the resolver was busy
        return std::vector<ZVUDPAddress>{v6Address("::ffff:192.0.2.1", port)};
    });
    self = &book;
    std::string text;
    EXPECT_EQ(kindOf([&] { book.resolve({v4("192.0.2.1"), 1}); }, &text), ZVWireError::Kind::resolveFailure);
    EXPECT_EQ(text, "network changed during resolution");
    EXPECT_EQ(book.resolvedCount(), 0u);
}

TEST(AddressBook, LearnsNat64PrefixesAndMapsSourcesBack) {
    int next = 0;
    ZVUDPAddressBook book([&](const std::string& host, uint16_t port, const addrinfo&) {
        in_addr a{};
        inet_pton(AF_INET, host.c_str(), &a);
        const uint8_t* o = reinterpret_cast<const uint8_t*>(&a.s_addr);
        // Distinct /96 prefixes 2600:0:0:N:: for the addresses under 10.x, the well-known one otherwise.
        ZVUDPAddress out = v6Address(o[0] == 10 ? "2600::" : "64:ff9b::", port);
        if (o[0] == 10) out.raw.sin6_addr.s6_addr[7] = uint8_t(++next);
        std::memcpy(out.raw.sin6_addr.s6_addr + 12, o, 4);
        return std::vector<ZVUDPAddress>{out};
    });
    book.resolve({v4("192.0.2.1"), 1});
    ASSERT_EQ(book.prefixes().size(), 1u);
    EXPECT_EQ(book.prefixes()[0].length, 12);
    book.resolve({v4("192.0.2.2"), 1});
    EXPECT_EQ(book.prefixes().size(), 1u);

    // A datagram from another synthesised address of the same prefix maps back to IPv4.
    auto peer = book.identifySource(v6Address("64:ff9b::c000:263", 777), {});
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->identity, ZVPeerEndpoint(ZVIPv4Endpoint{v4("192.0.2.99"), 777}));

    for (int i = 1; i <= 8; ++i) book.resolve({v4(("10.0.0." + std::to_string(i)).c_str()), 1});
    auto prefixes = book.prefixes();
    ASSERT_EQ(prefixes.size(), 8u);
    EXPECT_EQ(prefixes[0].bytes[7], 1);  // the well-known prefix was the oldest and is gone
    EXPECT_FALSE(book.identifySource(v6Address("64:ff9b::c000:263", 777), {}));
}

TEST(AddressBook, IdentifiesMappedAndExpectedNativeSources) {
    ZVUDPAddressBook book;
    auto mapped = book.identifySource(v6Address("::ffff:10.0.0.5", 1234), {});
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->identity, ZVPeerEndpoint(ZVIPv4Endpoint{v4("10.0.0.5"), 1234}));
    ZVIPv6Endpoint native = *parseIPv6Endpoint("2600::7", 1234);
    EXPECT_FALSE(book.identifySource(v6Address("2600::7", 1234), {}));
    auto expected = book.identifySource(v6Address("2600::7", 1234), std::vector<ZVIPv6Endpoint>{native});
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->identity, ZVPeerEndpoint(native));
}
