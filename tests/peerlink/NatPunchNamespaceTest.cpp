// A host behind a masquerading NAT router, all in network namespaces made here: the controller's
// punch plan opens candidate sockets, the host punches them, and the controller adopts the
// candidate socket its first non-punch datagram arrives on.
#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVEndpointText.h"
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

// host (10.80.1.2) -- router (10.80.1.1 | 198.18.5.1, masquerading) -- controller (198.18.5.2)
struct NattedNetwork {
    std::unique_ptr<NetworkNamespace> host = NetworkNamespace::create();
    std::unique_ptr<NetworkNamespace> router = NetworkNamespace::create();
    std::unique_ptr<NetworkNamespace> controller = NetworkNamespace::create();
    bool ready = false;
    NattedNetwork() {
        if (!host || !router || !controller) return;
        ready = NetworkNamespace::link(*host, "vh", *router, "rh") &&
                NetworkNamespace::link(*controller, "vc", *router, "rc") &&
                host->exec("ip addr add 10.80.1.2/24 dev vh && ip route add default via 10.80.1.1") &&
                controller->exec("ip addr add 198.18.5.2/24 dev vc") &&
                router->exec("ip addr add 10.80.1.1/24 dev rh && ip addr add 198.18.5.1/24 dev rc && "
                             "sysctl -qw net.ipv4.ip_forward=1 && nft add table ip nat && "
                             "nft add chain ip nat post { type nat hook postrouting priority 100 \\; } && "
                             "nft add rule ip nat post oifname rc masquerade");
    }
};

std::vector<ZVReceivedDatagram> drain(ZVSecureDatagramTransport& t, int timeouts = 5) {
    std::vector<ZVReceivedDatagram> got;
    for (int quiet = 0; quiet < timeouts;) {
        try {
            got.push_back(t.receiveDatagram());
        } catch (const ZVWireError& e) {
            if (e.kind() == Kind::timeout) ++quiet;
        }
    }
    return got;
}

bool waitForBurst(const ZVSecureDatagramTransport& transport) {
    for (int i = 0; i < 5000 && transport.candidateBurstPending(); ++i) usleep(2000);
    return !transport.candidateBurstPending();
}

TEST(NatPunchNamespace, ControllerAdoptsTheCandidateSocketTheHostPunched) {
    std::string why = NetworkNamespace::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    NattedNetwork net;
    if (!net.ready) GTEST_SKIP() << "namespaces, veth pairs or the nftables masquerade could not be set up";

    FakeClock clock{20'000 * kMs};
    const ZVBytes key = platform::secureRandomBytes(32);
    std::shared_ptr<ZVSecureDatagramTransport> host, controller;
    net.host->run([&] {
        host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto", {}, {}, defaultAddressLookup, clock.fn());
        host->configure("-", 0, key, 3);
        ASSERT_TRUE(host->applyPeerScope("198.18.5.2", std::nullopt, std::vector<std::string>{"198.18.5.2"}));
    });
    const uint16_t hostPort = host->boundPort();
    net.controller->run([&] {
        controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto", {}, {}, defaultAddressLookup, clock.fn());
        controller->configure("198.18.5.1", hostPort, key, 3);
        ZVClientNatPunchPlanCommand plan{"r1", controller->boundPort(), 3, "198.18.5.1", "00112233445566778899aabb", 4, true, 0, 7000};
        ASSERT_TRUE(controller->applyClientPunchPlan("r1|session", 7000, plan));
    });
    auto candidates = controller->candidateSockets();
    ASSERT_EQ(candidates.size(), 3u);

    // Unsolicited traffic does not pass the NAT.
    controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("natted"));
    EXPECT_TRUE(drain(*host, 3).empty());

    // The host punches the controller's candidate ports, which opens the NAT for them.
    std::vector<ZVIPv4Endpoint> targets;
    for (const auto& candidate : candidates) targets.push_back(*parseIPv4Endpoint("198.18.5.2", candidate.port));
    ASSERT_TRUE(host->scheduleCandidatePunch(ZVPacketType::hostPunch, ZVBytes{1, 0, 0, 0}, targets));
    ASSERT_TRUE(waitForBurst(*host));
    // One sealed datagram serves the whole burst: the copies on the other sockets are replays.
    auto punches = drain(*controller);
    ASSERT_EQ(punches.size(), 1u);
    EXPECT_EQ(punches[0].type, ZVPacketType::hostPunch);
    EXPECT_FALSE(controller->pinned()) << "punches do not pin";

    // The hello now also leaves through a candidate socket that heard the host, and gets through.
    controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("natted"));
    auto atHost = drain(*host);
    ASSERT_EQ(atHost.size(), 1u);
    EXPECT_EQ(atHost[0].type, ZVPacketType::hello);
    ASSERT_TRUE(host->peer());
    const uint16_t adoptedPort = std::get<ZVIPv4Endpoint>(host->peer()->identity).port;
    std::set<uint16_t> candidatePorts;
    for (const auto& candidate : candidates) candidatePorts.insert(candidate.port);
    EXPECT_TRUE(candidatePorts.count(adoptedPort));

    // The accept is the first non-punch datagram: the controller pins and adopts that socket.
    host->sendApplicationDatagram(ZVPacketType::accept, ZVBytes{1, 0, 0, 0});
    auto atController = drain(*controller);
    ASSERT_EQ(atController.size(), 1u);
    EXPECT_EQ(atController[0].type, ZVPacketType::accept);
    EXPECT_TRUE(controller->pinned());
    EXPECT_EQ(controller->boundPort(), adoptedPort);
    EXPECT_TRUE(controller->candidateSockets().empty());
    EXPECT_TRUE(controller->candidateBudget().stopped);

    // Traffic flows both ways on the adopted socket.
    controller->sendApplicationDatagram(ZVPacketType::inputRecord, ZVBytes(16, 3));
    auto input = drain(*host);
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(input[0].type, ZVPacketType::inputRecord);
    host->sendApplicationDatagram(ZVPacketType::keyframeRequest, ZVBytes{});
    auto back = drain(*controller);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].type, ZVPacketType::keyframeRequest);
}

}  // namespace
