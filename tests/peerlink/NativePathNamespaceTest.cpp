// Native IPv6 sibling paths between two network namespaces joined by a veth pair: the proof
// exchange, preference, traffic, quality reports and pings, and refused configurations.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "common/EventLine.h"
#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVLocalIPv6Discovery.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Crypto.h"
#include "support/FakeClock.h"
#include "support/NetworkNamespace.h"

using namespace corvessa;
using corvessa::testing::FakeClock;
using corvessa::testing::NetworkNamespace;
using Kind = ZVWireError::Kind;

namespace {

constexpr uint64_t kMs = 1'000'000;

// Host side "a": 10.79.0.1 and fd79::1; controller side "b": 10.79.0.2 and fd79::2.
struct TwoNamespaces {
    std::unique_ptr<NetworkNamespace> a = NetworkNamespace::create();
    std::unique_ptr<NetworkNamespace> b = NetworkNamespace::create();
    bool ready = false;
    TwoNamespaces() {
        if (!a || !b) return;
        ready = NetworkNamespace::link(*a, "va", *b, "vb") && a->exec("ip addr add 10.79.0.1/24 dev va") &&
                b->exec("ip addr add 10.79.0.2/24 dev vb") && a->exec("ip -6 addr add fd79::1/64 dev va nodad") &&
                b->exec("ip -6 addr add fd79::2/64 dev vb nodad");
    }
};

#define SKIP_WITHOUT_NAMESPACES(n)                                                                     \
    do {                                                                                               \
        std::string why = NetworkNamespace::unavailableReason();                                       \
        if (!why.empty()) GTEST_SKIP() << why;                                                         \
        if (!(n).ready) GTEST_SKIP() << "veth pair or addresses could not be set up in the namespaces"; \
    } while (0)

Kind errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZVWireError& e) {
        return e.kind();
    }
    return Kind::socketFailure;  // no error: reported as a mismatch by the caller's expectation
}

bool succeeds(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZVWireError&) {
        return false;
    }
    return true;
}

// Both transports, each made inside its namespace, on fake candidate clocks.
struct NativePair {
    TwoNamespaces net;
    FakeClock clock{50'000 * kMs};
    ZVBytes key = platform::secureRandomBytes(32);
    std::shared_ptr<ZVSecureDatagramTransport> host, controller;

    NativePair() {
        if (!net.ready) return;
        net.a->run([&] {
            host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto", {}, {}, defaultAddressLookup, clock.fn());
            host->configure("-", 0, key, 3);
            host->setNativePathPending(true);
        });
        net.b->run([&] {
            controller =
                ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto", {}, {}, defaultAddressLookup, clock.fn());
            controller->configure("10.79.0.1", host->boundPort(), key, 3);
        });
    }

    void configureSiblings() {
        net.a->run([&] { host->configureNativePaths({{"fd79::1", "fd79::2", controller->boundPort(), 12}}); });
        net.b->run([&] { controller->configureNativePaths({{"fd79::2", "fd79::1", host->boundPort(), 11}}); });
    }

    // Lets each side take what is waiting; returns what the applications would see.
    std::vector<ZVReceivedDatagram> drain(ZVSecureDatagramTransport& t, int timeouts = 3) {
        std::vector<ZVReceivedDatagram> got;
        for (int quiet = 0; quiet < timeouts;) {
            try {
                got.push_back(t.receiveDatagram());
                if (got.back().type == ZVPacketType::ping) t.answerPing(got.back());
            } catch (const ZVWireError& e) {
                if (e.kind() == Kind::timeout) ++quiet;
            }
        }
        return got;
    }

    // One proof round per 100 ms of candidate time, both ways, until both siblings are ready.
    bool prove() {
        for (int round = 0; round < 20; ++round) {
            host->sendDueProofPackets();
            controller->sendDueProofPackets();
            drain(*host);
            drain(*controller);
            auto h = host->siblingSnapshot(host->nativeSiblings()[0]);
            auto c = controller->siblingSnapshot(controller->nativeSiblings()[0]);
            if (h.ready() && c.ready()) return true;
            clock.advance(100 * kMs);
        }
        return false;
    }

    void connect() {
        controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("native"));
        auto atHost = drain(*host);
        ASSERT_FALSE(atHost.empty());
        host->sendApplicationDatagram(ZVPacketType::accept, ZVBytes{1, 0, 0, 0});
        drain(*controller);
        ASSERT_TRUE(controller->pinned());
    }
};

TEST(NativePathNamespace, ProofCompletesAndTheSiblingCarriesTraffic) {
    NativePair p;
    SKIP_WITHOUT_NAMESPACES(p.net);
    p.configureSiblings();
    ASSERT_NO_FATAL_FAILURE(p.connect());
    ASSERT_TRUE(p.prove()) << "proof did not complete within the budget window";
    EXPECT_FALSE(p.controller->candidateBudget().stopped) << "proving keeps the budget running";

    // Measure both paths at one instant: a ping on each gives 1 ms round trips.
    ASSERT_TRUE(p.controller->sendPathProbes(ZVBytes{1, 2, 3, 4, 5, 6, 7, 8}));
    p.drain(*p.host);
    p.drain(*p.controller);
    auto sibling = p.controller->siblingSnapshot(p.controller->nativeSiblings()[0]);
    EXPECT_EQ(sibling.quality.rttMs, 1u);
    ASSERT_TRUE(p.controller->preferredNativeSibling());
    EXPECT_EQ(p.controller->currentPathFamily(), 6);
    auto info = p.controller->connectionPathInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (ZVConnectionPathInfo{11, 6, "fd79::1", p.host->boundPort(), "fd79::2", p.controller->boundPort(), false, true}));

    // Application traffic now goes on the sibling, with its own epoch.
    p.controller->sendApplicationDatagram(ZVPacketType::inputRecord, ZVBytes(16, 7));
    auto got = p.drain(*p.host);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, ZVPacketType::inputRecord);
    EXPECT_EQ(got[0].nativePathEpoch, 12u) << "the receiving side's sibling";
    ASSERT_TRUE(got[0].nativeSource);
    EXPECT_EQ(got[0].sequence >> 48, 11u);
}

TEST(NativePathNamespace, ReportsPingsAndTheLossLimit) {
    NativePair p;
    SKIP_WITHOUT_NAMESPACES(p.net);
    p.configureSiblings();
    ASSERT_NO_FATAL_FAILURE(p.connect());
    ASSERT_TRUE(p.prove());
    const ZVBytes ping{9, 9, 9, 9, 9, 9, 9, 1};
    ZVBytes marked = ping;
    marked[7] |= 0x80;
    ASSERT_TRUE(p.host->sendPathProbes(ping));
    p.drain(*p.controller);
    ASSERT_TRUE(p.host->preferredNativeSibling());

    // Every fourth datagram from the host's sibling address is dropped at the controller.
    ASSERT_TRUE(p.net.b->exec("nft add table inet lossy && nft add chain inet lossy in { type filter hook input priority 0 \\; } && "
                              "nft add rule inet lossy in ip6 saddr fd79::1 udp length 92 numgen inc mod 4 == 0 drop"));
    // 48-byte payloads make 92-byte UDP datagrams: only they are thinned out.
    for (int i = 0; i < 64; ++i) p.host->sendApplicationDatagram(ZVPacketType::inputRecord, ZVBytes(48, 1));
    auto got = p.drain(*p.controller, 5);
    EXPECT_EQ(got.size(), 48u);
    auto sibling = p.controller->siblingSnapshot(p.controller->nativeSiblings()[0]);
    EXPECT_EQ(sibling.quality.measuredLossPercent(), 25);

    // The controller sees the loss itself, so it prefers the primary path now: the ping goes there
    // unmarked, the marked copy on the sibling, and the report tells the host.
    EXPECT_FALSE(p.controller->preferredNativeSibling());
    ASSERT_TRUE(p.controller->sendPathProbes(ping));
    EXPECT_EQ(p.controller->primaryQuality().ping, ping);
    EXPECT_EQ(p.controller->siblingSnapshot(p.controller->nativeSiblings()[0]).quality.ping, marked);
    auto atHost = p.drain(*p.host);
    for (const auto& datagram : atHost) EXPECT_NE(datagram.type, ZVPacketType::pathQualityReport) << "reports are consumed";
    auto hostSibling = p.host->siblingSnapshot(p.host->nativeSiblings()[0]);
    EXPECT_EQ(hostSibling.quality.remoteLossPercent, 25);
    EXPECT_FALSE(p.host->preferredNativeSibling()) << "25 % loss exceeds max(20, primary + 10)";
    EXPECT_EQ(p.host->currentPathFamily(), 4);

    // Both pongs came back, each on its own path.
    p.drain(*p.controller);
    EXPECT_FALSE(p.controller->primaryQuality().ping);
    EXPECT_FALSE(p.controller->siblingSnapshot(p.controller->nativeSiblings()[0]).quality.ping);
}

TEST(NativePathNamespace, RefusedConfigurations) {
    NativePair p;
    SKIP_WITHOUT_NAMESPACES(p.net);
    // An address on a link that is down.
    ASSERT_TRUE(p.net.a->exec("ip link add vd type veth peer name ve && ip -6 addr add fd7a::1/64 dev vd nodad"));
    const uint16_t port = p.controller->boundPort();
    struct Case {
        const char* name;
        std::vector<ZVNativePathConfig> configs;
    };
    const Case refused[] = {
        {"none", {}},
        {"session epoch", {{"fd79::1", "fd79::2", port, 3}}},
        {"not on an up interface", {{"fd7a::1", "fd79::2", port, 12}}},
        {"not on this machine", {{"fd79::9", "fd79::2", port, 12}}},
        {"duplicate epochs", {{"fd79::1", "fd79::2", port, 12}, {"fd79::1", "fd79::3", port, 12}}},
        {"repeated pair", {{"fd79::1", "fd79::2", port, 12}, {"fd79::1", "fd79::2", port, 13}}},
        {"documentation address", {{"fd79::1", "2001:db8::2", port, 12}}},
        {"epoch 0", {{"fd79::1", "fd79::2", port, 0}}},
    };
    p.net.a->run([&] {
        for (const auto& c : refused) {
            EXPECT_EQ(errorOf([&] { p.host->configureNativePaths(c.configs); }), Kind::invalidArgument) << c.name;
        }
        EXPECT_TRUE(p.host->nativeSiblings().empty());

        p.host->configureNativePaths({{"fd79::1", "fd79::2", port, 12}});
        auto first = p.host->nativeSiblings();
        ASSERT_EQ(first.size(), 1u);
        p.host->configureNativePaths({{"fd79::1", "fd79::2", port, 12}});
        EXPECT_EQ(p.host->nativeSiblings(), first) << "the same configuration keeps the sibling and its proof";
        EXPECT_EQ(errorOf([&] { p.host->configureNativePaths({{"fd79::1", "fd79::2", port, 14}}); }), Kind::invalidArgument)
            << "the same pair with another epoch";
        EXPECT_EQ(errorOf([&] { p.host->configureNativePaths({{"fd79::1", "fd79::5", port, 12}}); }), Kind::invalidArgument)
            << "an epoch already used";
        // The primary socket is bound to :: and so serves every sibling.
        p.host->configureNativePaths({{"fd79::1", "fd79::5", port, 15}});
        auto siblings = p.host->nativeSiblings();
        ASSERT_EQ(siblings.size(), 2u);
        EXPECT_EQ(siblings[0]->socket, siblings[1]->socket);
        EXPECT_FALSE(siblings[0]->socket->owns);
    });
}

TEST(NativePathNamespace, SiblingsGetTheirOwnSocketWhenThePrimaryIsBoundElsewhere) {
    TwoNamespaces net;
    SKIP_WITHOUT_NAMESPACES(net);
    net.a->run([&] {
        auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "10.79.0.1");
        host->configure("-", 0, platform::secureRandomBytes(32), 3);
        host->configureNativePaths({{"fd79::1", "fd79::2", 4000, 12}});
        auto sibling = host->nativeSiblings().at(0);
        EXPECT_TRUE(sibling->socket->owns);
        EXPECT_EQ(sibling->source.port, host->boundPort());
        host->clearNativePaths();
        EXPECT_TRUE(host->nativeSiblings().empty());
    });
}

// Whatever happens to keys, epochs and paths, no (key, role, send number) is sealed twice:
// sequences of both kinds of path outlive their key's session, and an epoch once used under a
// key is never handed to the other kind of path under that key.
TEST(NativePathNamespace, NoSealedHeaderRepeatsAcrossKeysEpochsAndPaths) {
    TwoNamespaces net;
    SKIP_WITHOUT_NAMESPACES(net);
    // What the host sends, primary (10.79.0.2) and sibling (fd79::2) alike, arrives here.
    int capture = -1;
    uint16_t capturePort = 0;
    net.b->run([&] {
        capture = ::socket(AF_INET6, SOCK_DGRAM, 0);
        int off = 0;
        ::setsockopt(capture, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        ASSERT_EQ(::bind(capture, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        socklen_t length = sizeof any;
        ::getsockname(capture, reinterpret_cast<sockaddr*>(&any), &length);
        capturePort = ntohs(any.sin6_port);
    });
    ASSERT_GE(capture, 0);

    struct Step {
        char key;                        // 'A' or 'B'; '-' keeps the configuration
        uint32_t primaryEpoch;           // with a key
        bool primaryTaken;
        std::optional<uint32_t> sibling;
        bool siblingTaken;
        bool clearSiblingsFirst = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a sibling epoch comes back with its key",
         {{'A', 5, true, 11, true}, {'A', 5, true, {}, false}, {'B', 5, true, 11, true}, {'A', 5, true, 11, false},
          {'B', 5, true, 12, true}}},
        {"a sibling epoch is never a primary one, nor the reverse",
         {{'A', 5, true, 11, true}, {'B', 11, true, 5, true}, {'A', 11, false, {}, false}, {'A', 6, true, 5, false},
          {'B', 5, false, {}, false}, {'B', 11, true, 13, true}}},
        {"cleared siblings keep their epochs spent",
         {{'A', 5, true, 11, true}, {'-', 0, true, 11, false, true}, {'B', 7, true, 12, true}, {'A', 5, true, 12, true},
          {'A', 11, false, {}, false}}},
    };

    FakeClock clock(50'000 * kMs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZVBytes keys[] = {platform::secureRandomBytes(32), platform::secureRandomBytes(32)};
        std::shared_ptr<ZVSecureDatagramTransport> host;
        net.a->run([&] {
            host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto", {}, {}, defaultAddressLookup, clock.fn());
        });
        std::set<std::pair<size_t, uint64_t>> sealed;  // (key, send number)
        size_t inForce = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(i);
            clock.advance(100 * kMs);  // a new proof batch is due
            net.a->run([&] {
                if (step.clearSiblingsFirst) host->clearNativePaths();
                if (step.key != '-') {
                    size_t key = step.key == 'A' ? 0 : 1;
                    bool taken = succeeds([&] { host->configure("10.79.0.2", capturePort, keys[key], step.primaryEpoch); });
                    EXPECT_EQ(taken, step.primaryTaken);
                    if (taken) inForce = key;
                }
                if (step.sibling) {
                    bool taken = succeeds(
                        [&] { host->configureNativePaths({{"fd79::1", "fd79::2", capturePort, *step.sibling}}); });
                    EXPECT_EQ(taken, step.siblingTaken);
                }
            });
            // Two datagrams on the primary path and one proof per sibling.
            size_t sent = 0;
            for (int n = 0; n < 2; ++n) {
                host->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8));
                ++sent;
            }
            const size_t siblings = host->nativeSiblings().size();
            if (siblings > 0) {
                EXPECT_TRUE(host->sendDueProofPackets());
                sent += siblings;
            }
            for (size_t n = 0; n < sent; ++n) {
                pollfd waiting{capture, POLLIN, 0};
                ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "datagram " << n << " of " << sent;
                uint8_t buffer[2048];
                ssize_t length = ::recv(capture, buffer, sizeof buffer, 0);
                ASSERT_GE(length, 36);
                EXPECT_EQ(buffer[6], kHostRole);
                uint64_t number = loadLE64(buffer + 8);
                EXPECT_TRUE(sealed.insert({inForce, number}).second)
                    << "send number " << std::hex << number << " sealed twice under key " << inForce;
            }
        }
        net.a->run([&] { host.reset(); });
    }
    ::close(capture);
}

TEST(LocalIPv6Namespace, ListsUsableAddressesGlobalFirst) {
    std::string why = NetworkNamespace::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    auto a = NetworkNamespace::create();
    auto b = NetworkNamespace::create();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(NetworkNamespace::link(*a, "va", *b, "vb"));
    ASSERT_TRUE(a->exec("ip -6 addr add fd7b::1/64 dev va nodad && ip -6 addr add 2a01:4f8::5/64 dev va nodad && "
                        "ip -6 addr add 2001:db8::1/64 dev va nodad && "
                        "ip -6 addr add 2a01:4f8::6/64 dev va nodad preferred_lft 0"));
    std::string output;
    int status = -1;
    a->run([&] {
        ZVNativeIPv6::InterfaceSnapshot snapshot = ZVNativeIPv6::systemInterfaces();
        std::string captured;
        setStandardOutputSinkForTesting([&](std::string_view text) { captured += text; });
        status = ZVNativeIPv6::printLocalIPv6Candidates({"corvessa-client", "--local-ipv6", "4242"}, snapshot);
        setStandardOutputSinkForTesting(nullptr);
        output = captured;
    });
    EXPECT_EQ(status, 0);
    // No link-local, loopback, documentation or deprecated address; the global one before the unique local one.
    EXPECT_EQ(output,
              "[{\"address\":\"2a01:4f8::5\",\"family\":6,\"interfaceName\":\"va\",\"port\":4242,\"prefixLength\":64,"
              "\"temporary\":false},{\"address\":\"fd7b::1\",\"family\":6,\"interfaceName\":\"va\",\"port\":4242,"
              "\"prefixLength\":64,\"temporary\":false}]\n");
    for (auto arguments : {std::vector<std::string>{"c", "--local-ipv6", "0"}, {"c", "--local-ipv6", "65536"},
                           {"c", "--local-ipv6", "80", "auto", "extra"}}) {
        EXPECT_EQ(ZVNativeIPv6::printLocalIPv6Candidates(arguments), 2);
    }
}

}  // namespace
