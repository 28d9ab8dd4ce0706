#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Crypto.h"
#include "support/FakeClock.h"

using namespace corvessa;
using corvessa::testing::FakeClock;

namespace {

constexpr uint64_t kMs = 1'000'000;

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// A plain UDP socket on 127.0.0.1 that counts what reaches it and from which ports.
struct Target {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;
    Target() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopback();
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Target() { ::close(fd); }
    // Source ports of the datagrams that arrive within the wait.
    std::vector<uint16_t> drain(int waitMs = 300) const {
        std::vector<uint16_t> ports;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, waitMs) == 1) {
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) break;
            ports.push_back(ntohs(from.sin_port));
            waitMs = 50;
        }
        return ports;
    }
    ZVIPv4Endpoint endpoint() const { return ZVIPv4Endpoint{loopback(), port}; }
};

bool waitForBurst(const ZVSecureDatagramTransport& transport) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (transport.candidateBurstPending()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An unpinned controller dialing 127.0.0.1 on a fake candidate clock.
struct Controller {
    FakeClock clock{10'000 * kMs};
    ZVBytes key = platform::secureRandomBytes(32);
    Target dialedTarget;
    std::shared_ptr<ZVSecureDatagramTransport> transport = ZVSecureDatagramTransport::create(
        kControllerRole, 0, 20, "auto", {}, {}, defaultAddressLookup, clock.fn());
    Controller() { transport->configure("127.0.0.1", dialedTarget.port, key, 7); }
};

TEST(CandidatePunching, BatchesStayInsideTheSendBudget) {
    Controller c;
    auto& t = *c.transport;
    std::vector<std::unique_ptr<Target>> targets;
    for (int i = 0; i < 9; ++i) targets.push_back(std::make_unique<Target>());
    auto endpoints = [&](size_t n) {
        std::vector<ZVIPv4Endpoint> list;
        for (size_t i = 0; i < n; ++i) list.push_back(targets[i]->endpoint());
        return list;
    };
    auto delivered = [&] {
        size_t total = 0;
        for (auto& target : targets) total += target->drain(100).size();
        return total;
    };
    const ZVBytes hello = makeHelloPayload("session");

    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, endpoints(9))) << "9 targets";
    EXPECT_FALSE(t.candidateBudget().startedAt);
    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, {{htonl(0x7F000002), 2000}}));
    ASSERT_TRUE(t.candidateBudget().startedAt) << "a batch refused for its address still starts the budget";
    const uint64_t start = *t.candidateBudget().startedAt;
    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hostPunch, hello, endpoints(1))) << "controller punches are hellos";

    ASSERT_TRUE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, endpoints(8)));
    ASSERT_TRUE(waitForBurst(t));
    EXPECT_EQ(delivered(), 8u);

    c.clock.advance(99 * kMs);
    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, endpoints(1))) << "99 ms after the burst";
    c.clock.advance(1 * kMs);
    ASSERT_TRUE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, endpoints(2)));
    ASSERT_TRUE(waitForBurst(t));
    EXPECT_EQ(delivered(), 2u);

    // Last moment of the 2.4 s window, then past it.
    c.clock.set(start + 2'399'999'999);
    ASSERT_TRUE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, endpoints(8)));
    ASSERT_TRUE(waitForBurst(t));
    EXPECT_EQ(t.candidateBudget().spent, 18);
    c.clock.set(start + 2'600'000'000);
    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, endpoints(1)));
}

TEST(CandidatePunching, TargetsMustBeOnePortRangeAtTheDialedAddress) {
    Controller c;
    auto& t = *c.transport;
    const ZVBytes hello = makeHelloPayload("session");
    const uint32_t other = htonl(0x7F000002);  // 127.0.0.2
    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, {{loopback(), 1023}}));
    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, {{loopback(), 2000}, {other, 2001}}));
    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, {{other, 2000}})) << "not the dialed address";
    EXPECT_FALSE(t.scheduleCandidatePunch(ZVPacketType::hello, ZVBytes(1153, 0), {{loopback(), 2000}}));

    Target target;
    ASSERT_TRUE(t.scheduleCandidatePunch(ZVPacketType::hello, hello, {target.endpoint(), target.endpoint()}));
    ASSERT_TRUE(waitForBurst(t));
    EXPECT_EQ(target.drain().size(), 1u) << "a repeated target is sent once";
    EXPECT_EQ(t.candidateBudget().spent, 1);
}

TEST(CandidatePunching, BurstsRotateOverPrimaryAndCandidateSockets) {
    Controller c;
    auto& t = *c.transport;
    ASSERT_TRUE(t.prepareCandidateSockets(3, 0, false));
    auto sockets = t.candidateSockets();
    ASSERT_EQ(sockets.size(), 2u);
    std::set<uint16_t> expected{t.boundPort(), sockets[0].port, sockets[1].port};

    Target a, b, d;
    ASSERT_TRUE(t.scheduleCandidatePunch(ZVPacketType::hello, makeHelloPayload("s"), {a.endpoint(), b.endpoint(), d.endpoint()}));
    ASSERT_TRUE(waitForBurst(t));
    std::set<uint16_t> seen;
    for (auto* target : {&a, &b, &d}) {
        auto ports = target->drain();
        ASSERT_EQ(ports.size(), 1u);
        seen.insert(ports[0]);
    }
    EXPECT_EQ(seen, expected) << "each socket sends once";

    // The rotation goes on where it stopped: the next single target hears the primary socket again.
    c.clock.advance(100 * kMs);
    ASSERT_TRUE(t.scheduleCandidatePunch(ZVPacketType::hello, makeHelloPayload("s"), {a.endpoint()}));
    ASSERT_TRUE(waitForBurst(t));
    EXPECT_EQ(a.drain(), std::vector<uint16_t>{t.boundPort()});

    // Fewer sockets close the extra ones; 5 is refused.
    EXPECT_FALSE(t.prepareCandidateSockets(5, 0, false));
    ASSERT_TRUE(t.prepareCandidateSockets(1, 0, false));
    EXPECT_TRUE(t.candidateSockets().empty());
}

TEST(CandidatePunching, PlanAndObservationEventsAndTheirRefusals) {
    Controller c;
    auto& t = *c.transport;
    const std::string binding = "req-1|abc";
    ZVClientNatPunchPlanCommand plan{"req-1", t.boundPort(), 7, "127.0.0.1", "0123456789abcdef01234567", 4, true, 1000, 50'000};

    // 3399 ms old with offset 1000 leaves -2399: accepted; 3400 ms is too old.
    EXPECT_FALSE(t.applyClientPunchPlan(binding, 53'400, plan));
    auto line = t.applyClientPunchPlan(binding, 53'399, plan);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"type\":\"client-punch-ready\",\"requestId\":\"req-1\",\"localPort\":" +
                         std::to_string(t.boundPort()) +
                         ",\"sendEpoch\":7,\"address\":\"127.0.0.1\",\"scopeToken\":\"0123456789abcdef01234567\"}");
    EXPECT_EQ(t.candidateSockets().size(), 3u);
    const uint64_t started = *t.candidateBudget().startedAt;
    EXPECT_EQ(started, c.clock.now() - 2399 * kMs);

    // A second plan does not move the budget.
    plan.writtenAtMs = 60'000;
    plan.startOffsetMs = 0;
    ASSERT_TRUE(t.applyClientPunchPlan(binding, 60'000, plan));
    EXPECT_EQ(*t.candidateBudget().startedAt, started);

    // Wrong binding, port or send epoch: nothing.
    EXPECT_FALSE(t.applyClientPunchPlan("req-10|abc", 60'000, plan));
    EXPECT_FALSE(t.applyClientPunchPlan(std::nullopt, 60'000, plan));
    auto wrongEpoch = plan;
    wrongEpoch.sendEpoch = 8;
    EXPECT_FALSE(t.applyClientPunchPlan(binding, 60'000, wrongEpoch));
    auto wrongPort = plan;
    wrongPort.localPort = uint16_t(t.boundPort() + 1);
    EXPECT_FALSE(t.applyClientPunchPlan(binding, 60'000, wrongPort));

    ZVClientPeerObservationCommand observation{"req-1", t.boundPort(), 7, "127.0.0.9", "fedcba9876543210fedcba98"};
    const uint64_t generation = t.candidateGeneration();
    auto observed = t.applyPeerObservation(binding, observation);
    ASSERT_TRUE(observed);
    EXPECT_EQ(*observed, "{\"type\":\"peer-scope-ready\",\"requestId\":\"req-1\",\"localPort\":" +
                             std::to_string(t.boundPort()) +
                             ",\"sendEpoch\":7,\"address\":\"127.0.0.9\",\"scopeToken\":\"fedcba9876543210fedcba98\"}");
    EXPECT_EQ(t.candidateGeneration(), generation + 1) << "a new observed address abandons candidate work";
    observation.scopeToken = "-";
    observation.address = "127.0.0.10";
    EXPECT_FALSE(t.applyPeerObservation(binding, observation)) << "no event for the scope token -";
    EXPECT_EQ(t.observedPeer()->address, htonl(0x7F00000A)) << "but the scope is applied";
}

TEST(CandidatePunching, HostPeerScopeTakesAnAllowedList) {
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    host->configure("-", 0, platform::secureRandomBytes(32), 4);
    std::vector<std::string> eighteen;
    for (int i = 1; i <= 18; ++i) eighteen.push_back("10.0.0." + std::to_string(i));
    EXPECT_FALSE(host->applyPeerScope("10.0.0.1", std::nullopt, eighteen));
    EXPECT_FALSE(host->applyPeerScope("10.0.0.1", std::nullopt, std::vector<std::string>{"10.0.0.2"}));
    EXPECT_FALSE(host->applyPeerScope("10.0.0.1", std::nullopt, std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
    EXPECT_FALSE(host->applyPeerScope("10.0.0.1", 5, std::nullopt)) << "another send epoch";
    ASSERT_TRUE(host->applyPeerScope("10.0.0.1", std::nullopt, std::vector<std::string>{"10.0.0.3", "10.0.0.1"}));
    EXPECT_EQ(host->observedAllowedPeers().size(), 2u);
    ASSERT_TRUE(host->applyPeerScope("10.0.0.3", std::nullopt, std::vector<std::string>{}));
    EXPECT_EQ(host->observedAllowedPeers().size(), 2u) << "an empty list keeps the previous one";
    EXPECT_TRUE(host->isExpectedPeerAddress(htonl(0x0A000003)));

    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    controller->configure("127.0.0.1", 9, platform::secureRandomBytes(32), 4);
    EXPECT_FALSE(controller->applyPeerScope("127.0.0.1", 4, std::vector<std::string>{"127.0.0.1"}));
    EXPECT_FALSE(controller->applyPeerScope("127.0.0.1", std::nullopt, std::nullopt)) << "the controller names its epoch";
}

// The host's own punch bursts: one sealed type-4 datagram to each endpoint from the main socket.
TEST(CandidatePunching, HostPunchBurstSendsOneSealedDatagramToEachEndpoint) {
    const ZVBytes key = platform::secureRandomBytes(32);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    host->configure("-", 0, key, 4);
    Target a, b;
    host->sendPunchBurst(ZVBytes{1, 0, 0, 0}, {a.endpoint(), b.endpoint()});
    for (auto* target : {&a, &b}) {
        pollfd p{target->fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 3000), 1);
        uint8_t buffer[2048];
        ssize_t n = ::recv(target->fd, buffer, sizeof buffer, 0);
        auto header = parseDatagramHeader(ZVByteView(buffer, size_t(n)), kHostRole);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->type, ZVPacketType::hostPunch);
        EXPECT_EQ(header->sendNumber, (uint64_t(4) << 48) | 1) << "one send number for the burst";
    }
    host->sendPunchBurst(ZVBytes{1}, {a.endpoint(), b.endpoint(), a.endpoint(), b.endpoint(), a.endpoint()});
    EXPECT_TRUE(a.drain(200).empty()) << "more than four endpoints";
}

TEST(CandidatePunching, NetworkPathChangesAfterTheFirstUpdateReresolve) {
    auto monitor = std::make_shared<platform::ManualNetworkPathMonitor>();
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    controller->configure("127.0.0.1", 9000, platform::secureRandomBytes(32), 4);
    const uint64_t before = controller->configuration();
    controller->startPathMonitor(monitor);
    EXPECT_TRUE(monitor->started());
    EXPECT_EQ(controller->configuration(), before) << "the first update changes nothing";
    monitor->deliverUpdate();
    EXPECT_EQ(controller->configuration(), before + 1);
    EXPECT_EQ(controller->peer()->address, controller->dialed()->address);
    controller.reset();
    monitor->deliverUpdate();  // the transport is gone: nothing happens
}

}  // namespace
