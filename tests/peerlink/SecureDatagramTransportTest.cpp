#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <set>

#include "common/LittleEndian.h"
#include "peerlink/PlainSocket.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVRetainedSendNumbers.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVSocketAddress.h"
#include "platform/Crypto.h"

using namespace corvessa;
using Kind = ZVWireError::Kind;

namespace {

ZVBytes randomKey() { return platform::secureRandomBytes(32); }

ZVSessionKey sessionKey(const ZVBytes& bytes) {
    ZVSessionKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }

using corvessa::testing::PlainSocket;

// Receives until something other than a timeout happens, or the deadline passes.
struct Outcome {
    std::optional<Kind> error;  // none: a datagram arrived
    ZVReceivedDatagram datagram;
};
Outcome receiveOutcome(ZVSecureDatagramTransport& transport, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Outcome outcome;
    while (true) {
        try {
            outcome.datagram = transport.receiveDatagram();
            return outcome;
        } catch (const ZVWireError& e) {
            if (e.kind() != Kind::timeout || std::chrono::steady_clock::now() > deadline) {
                outcome.error = e.kind();
                return outcome;
            }
        }
    }
}

Kind errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZVWireError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error thrown";
    return Kind::timeout;
}

struct Observed {
    std::mutex mutex;
    std::vector<std::tuple<uint8_t, ZVIPv4Endpoint, ZVReceiveRejection>> calls;
    ZVSecureDatagramTransport::RejectionObserver observer() {
        return [this](uint8_t type, ZVIPv4Endpoint source, ZVReceiveRejection reason) {
            std::lock_guard<std::mutex> guard(mutex);
            calls.emplace_back(type, source, reason);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls.size();
    }
};

// A host with "-" as its peer and a controller dialing it, both on loopback.
struct LinkedPair {
    ZVBytes key = randomKey();
    uint32_t epoch = 3;
    std::shared_ptr<ZVSecureDatagramTransport> host =
        ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    std::shared_ptr<ZVSecureDatagramTransport> controller =
        ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    Observed hostRejections;

    LinkedPair() {
        host->setRejectionObserver(hostRejections.observer());
        host->configure("-", 0, key, epoch);
        controller->configure("127.0.0.1", host->boundPort(), key, epoch);
    }

    // Hello from the controller, accept from the host: the host learns its peer, the controller pins.
    void connect() {
        controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("session-1"));
        Outcome hello = receiveOutcome(*host);
        ASSERT_FALSE(hello.error);
        ASSERT_EQ(hello.datagram.type, ZVPacketType::hello);
        host->sendApplicationDatagram(ZVPacketType::accept, ZVBytes{1, 0, 0, 0});
        Outcome accept = receiveOutcome(*controller);
        ASSERT_FALSE(accept.error);
        ASSERT_EQ(accept.datagram.type, ZVPacketType::accept);
    }

    // A datagram the controller would send with number n, as raw bytes.
    ZVBytes controllerDatagram(uint8_t type, ZVByteView payload, uint64_t n, uint8_t role = kControllerRole) const {
        return sealDatagram(role, type, payload, sessionKey(key), n);
    }
    uint64_t base() const { return uint64_t(epoch) << 48; }
};

}  // namespace

TEST(SecureDatagramTransport, HelloAndAcceptCrossAndHostAdoptsItsPeer) {
    LinkedPair pair;
    ASSERT_FALSE(pair.host->peer());
    pair.controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("session-1"));
    Outcome hello = receiveOutcome(*pair.host);
    ASSERT_FALSE(hello.error);
    EXPECT_EQ(hello.datagram.type, ZVPacketType::hello);
    EXPECT_EQ(hello.datagram.payload, makeHelloPayload("session-1"));
    EXPECT_EQ(hello.datagram.sequence, pair.base() + 1);
    EXPECT_FALSE(hello.datagram.reflexive);
    ZVIPv4Endpoint controllerEndpoint{loopbackAddress(), pair.controller->boundPort()};
    EXPECT_EQ(hello.datagram.source, controllerEndpoint);
    ASSERT_TRUE(pair.host->peer());
    EXPECT_EQ(pair.host->peer()->identity, ZVPeerEndpoint(controllerEndpoint));

    EXPECT_FALSE(pair.controller->pinned());
    pair.host->sendApplicationDatagram(ZVPacketType::accept, ZVBytes{1, 0, 0, 0});
    Outcome accept = receiveOutcome(*pair.controller);
    ASSERT_FALSE(accept.error);
    EXPECT_EQ(accept.datagram.type, ZVPacketType::accept);
    EXPECT_EQ(accept.datagram.payload, (ZVBytes{1, 0, 0, 0}));
    EXPECT_FALSE(accept.datagram.reflexive);
    EXPECT_TRUE(pair.controller->pinned());

    // A full-size payload crosses as one 1188-byte datagram.
    ZVBytes big(kMaxDatagramPayload, 0xAB);
    pair.host->sendApplicationDatagram(ZVPacketType::videoFragment, big);
    Outcome video = receiveOutcome(*pair.controller);
    ASSERT_FALSE(video.error);
    EXPECT_EQ(video.datagram.payload, big);
    EXPECT_EQ(pair.hostRejections.count(), 0u);
}

TEST(SecureDatagramTransport, RefusesForgedDatagramsFromThePinnedPeer) {
    LinkedPair pair;
    pair.connect();
    const uint16_t hostPort = pair.host->boundPort();
    ZVBytes payload(40, 7);
    uint64_t n = pair.base() + 100;

    // Every header byte changed in turn, sent from the controller's own socket.
    for (size_t i = 0; i < kDatagramHeaderBytes; ++i) {
        ZVBytes forged = pair.controllerDatagram(ZVPacketType::userDataFragment, payload, n + i);
        forged[i] ^= 0x10;
        size_t before = pair.hostRejections.count();
        pair.controller->sendRawProbe("127.0.0.1", hostPort, forged);
        Outcome outcome = receiveOutcome(*pair.host);
        ASSERT_TRUE(outcome.error) << "byte " << i;
        EXPECT_EQ(*outcome.error, Kind::authenticationFailure) << "byte " << i;
        // Only datagrams that reach the tag check are reported as failed authentication; the
        // others fail the clear header checks first.
        bool reachesTag = i == 5 || i == 7 || (i >= 8 && i < 16);
        EXPECT_EQ(pair.hostRejections.count(), before + (reachesTag ? 1 : 0)) << "byte " << i;
    }
    {
        std::lock_guard<std::mutex> guard(pair.hostRejections.mutex);
        auto [type, source, reason] = pair.hostRejections.calls.back();
        EXPECT_EQ(reason, ZVReceiveRejection::authentication);
        EXPECT_EQ(source, (ZVIPv4Endpoint{loopbackAddress(), pair.controller->boundPort()}));
    }

    // Sealed under another key.
    ZVBytes otherKey = sealDatagram(kControllerRole, ZVPacketType::userDataFragment, payload,
                                    sessionKey(randomKey()), n + 50);
    size_t before = pair.hostRejections.count();
    pair.controller->sendRawProbe("127.0.0.1", hostPort, otherKey);
    EXPECT_EQ(receiveOutcome(*pair.host).error, Kind::authenticationFailure);
    EXPECT_EQ(pair.hostRejections.count(), before + 1);

    // Replayed: accepted once, refused the second time, without an observer call.
    ZVBytes valid = pair.controllerDatagram(ZVPacketType::userDataFragment, payload, n + 60);
    pair.controller->sendRawProbe("127.0.0.1", hostPort, valid);
    Outcome first = receiveOutcome(*pair.host);
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.datagram.sequence, n + 60);
    pair.controller->sendRawProbe("127.0.0.1", hostPort, valid);
    EXPECT_EQ(receiveOutcome(*pair.host).error, Kind::replay);
    EXPECT_EQ(pair.hostRejections.count(), before + 1);

    // The link still works afterwards.
    pair.controller->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8, 1));
    Outcome ping = receiveOutcome(*pair.host);
    ASSERT_FALSE(ping.error);
    EXPECT_EQ(ping.datagram.type, ZVPacketType::ping);
}

TEST(SecureDatagramTransport, RefusesReflectionsAndStrangers) {
    LinkedPair pair;
    pair.connect();
    Observed controllerRejections;
    pair.controller->setRejectionObserver(controllerRejections.observer());

    // The controller's own datagram echoed back to it: refused before any decryption.
    ZVBytes own = pair.controllerDatagram(ZVPacketType::userDataFragment, ZVBytes(10, 1), pair.base() + 500);
    pair.host->sendRawProbe("127.0.0.1", pair.controller->boundPort(), own);
    EXPECT_EQ(receiveOutcome(*pair.controller).error, Kind::authenticationFailure);
    EXPECT_EQ(controllerRejections.count(), 0u);

    // A correctly sealed datagram from an address other than the pinned peer.
    PlainSocket stranger;
    ZVBytes hostDatagram = sealDatagram(kHostRole, ZVPacketType::videoFragment, ZVBytes(10, 2),
                                        sessionKey(pair.key), pair.base() + 900);
    stranger.sendTo(pair.controller->boundPort(), hostDatagram);
    EXPECT_EQ(receiveOutcome(*pair.controller).error, Kind::authenticationFailure);
    ASSERT_EQ(controllerRejections.count(), 1u);
    EXPECT_EQ(std::get<2>(controllerRejections.calls[0]), ZVReceiveRejection::addressMismatch);
    EXPECT_EQ(std::get<1>(controllerRejections.calls[0]), (ZVIPv4Endpoint{loopbackAddress(), stranger.port}));
    EXPECT_EQ(std::get<0>(controllerRejections.calls[0]), ZVPacketType::videoFragment);

    ZVBytes helloFromStranger = pair.controllerDatagram(ZVPacketType::hello, makeHelloPayload("x"), pair.base() + 901);
    stranger.sendTo(pair.host->boundPort(), helloFromStranger);
    EXPECT_EQ(receiveOutcome(*pair.host).error, Kind::authenticationFailure);
    ASSERT_EQ(pair.hostRejections.count(), 1u);
    EXPECT_EQ(std::get<0>(pair.hostRejections.calls[0]), ZVPacketType::hello);
    EXPECT_EQ(std::get<2>(pair.hostRejections.calls[0]), ZVReceiveRejection::addressMismatch);

    // Too long for the receive buffer, and too short to be a datagram.
    stranger.sendTo(pair.host->boundPort(), ZVBytes(1300, 0));
    EXPECT_EQ(receiveOutcome(*pair.host).error, Kind::authenticationFailure);
    stranger.sendTo(pair.host->boundPort(), ZVBytes(35, 0));
    EXPECT_EQ(receiveOutcome(*pair.host).error, Kind::authenticationFailure);
    EXPECT_EQ(pair.hostRejections.count(), 1u);
}

TEST(SecureDatagramTransport, ConsumesQualityReportsAndTimesOutQuietly) {
    LinkedPair pair;
    pair.connect();
    ZVBytes report = {1, 0, 0, 16, 9, 0, 0, 0};
    pair.controller->sendApplicationDatagram(ZVPacketType::pathQualityReport, report);
    pair.controller->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8, 4));
    Outcome next = receiveOutcome(*pair.host);
    ASSERT_FALSE(next.error);
    EXPECT_EQ(next.datagram.type, ZVPacketType::ping);
    EXPECT_EQ(next.datagram.sequence, pair.base() + 3);  // the report took number 2

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { pair.host->receiveDatagram(); }), Kind::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

TEST(SecureDatagramTransport, SendChecksPayloadTokenKeyAndPeer) {
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    EXPECT_EQ(errorOf([&] { controller->sendApplicationDatagram(ZVPacketType::hello, ZVBytes(1)); }), Kind::invalidArgument);

    PlainSocket peer;
    ZVBytes key = randomKey();
    controller->configure("127.0.0.1", peer.port, key, 5);
    uint64_t base = uint64_t(5) << 48;

    EXPECT_EQ(errorOf([&] { controller->sendApplicationDatagram(ZVPacketType::userDataFragment, ZVBytes(1153)); }),
              Kind::invalidArgument);
    EXPECT_EQ(controller->sendNumbers().next, base + 1);  // nothing consumed
    uint64_t token = controller->configuration();
    EXPECT_EQ(errorOf([&] { controller->sendDatagram(ZVPacketType::ping, ZVBytes(8), 2, token + 1, false); }), Kind::timeout);
    controller->sendDatagram(ZVPacketType::ping, ZVBytes(8), 2, token, false);
    controller->sendApplicationDatagram(ZVPacketType::userDataFragment, ZVBytes(kMaxDatagramPayload, 1));
    auto ping = peer.receive();
    ASSERT_TRUE(ping);
    EXPECT_EQ(loadLE64(ping->data() + 8), base + 1);
    auto full = peer.receive();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), kMaxDatagramBytes);

    // Unsupported configurations leave the working one in place.
    for (auto bad : {std::pair<size_t, uint32_t>{31, 5}, {33, 5}, {32, 0}, {32, 65536}}) {
        EXPECT_EQ(errorOf([&] { controller->configure("127.0.0.1", peer.port, ZVBytes(bad.first, 1), bad.second); }),
                  Kind::invalidArgument);
    }
    EXPECT_EQ(errorOf([&] { controller->configure("no-such-form", peer.port, key, 5); }), Kind::invalidArgument);
    EXPECT_EQ(errorOf([&] { controller->configure("127.0.0.1", peer.port, key, 5, std::string("2600::1")); }),
              Kind::invalidArgument);
    controller->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8));
    auto after = peer.receive();
    ASSERT_TRUE(after);
    EXPECT_EQ(loadLE64(after->data() + 8), base + 3);

    // Without a peer nothing can be sent until one is learnt.
    controller->configure("-", 0, key, 6);
    EXPECT_FALSE(controller->peer());
    EXPECT_EQ(errorOf([&] { controller->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8)); }), Kind::invalidArgument);

    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
    EXPECT_EQ(errorOf([&] { host->configure("-", 0, key, 5, std::string("10.0.0.1")); }), Kind::invalidArgument);
    EXPECT_EQ(errorOf([] { ZVSecureDatagramTransport::create(3, 0, 20, "auto"); }), Kind::invalidArgument);
}

TEST(SecureDatagramTransport, SendNumbersAcrossConfigurations) {
    PlainSocket peer;
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    ZVBytes keyA = randomKey(), keyB = randomKey();
    auto sendAndRead = [&] {
        controller->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8));
        auto datagram = peer.receive();
        EXPECT_TRUE(datagram);
        return datagram ? loadLE64(datagram->data() + 8) : 0;
    };
    const uint64_t one = uint64_t(1) << 48, two = uint64_t(2) << 48;
    controller->configure("127.0.0.1", peer.port, keyA, 1);
    EXPECT_EQ(sendAndRead(), one + 1);
    EXPECT_EQ(sendAndRead(), one + 2);
    // Same key, same epoch: the counter continues.
    controller->configure("127.0.0.1", peer.port, keyA, 1);
    EXPECT_EQ(sendAndRead(), one + 3);
    // Same key, a new epoch: starts at its first number; back to epoch 1 continues there.
    controller->configure("127.0.0.1", peer.port, keyA, 2);
    EXPECT_EQ(sendAndRead(), two + 1);
    controller->configure("127.0.0.1", peer.port, keyA, 1);
    EXPECT_EQ(sendAndRead(), one + 4);
    // A, B, A: key B starts its own count, and A's resumes where it stopped, so no nonce under
    // A is ever used twice.
    controller->configure("127.0.0.1", peer.port, keyB, 1);
    EXPECT_EQ(sendAndRead(), one + 1);
    controller->configure("127.0.0.1", peer.port, keyA, 1);
    EXPECT_EQ(sendAndRead(), one + 5);
    // Ending the session keeps the sequence too.
    controller->closeSession();
    EXPECT_EQ(errorOf([&] { controller->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8)); }), Kind::invalidArgument);
    controller->configure("127.0.0.1", peer.port, keyA, 1);
    EXPECT_EQ(sendAndRead(), one + 6);
}

TEST(SecureDatagramTransport, SpentEpochRefusesFurtherSends) {
    PlainSocket peer;
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
    ZVBytes key = randomKey();
    ZVSendSequence nearlyDone = ZVSendSequence::fresh(9);
    nearlyDone.next = nearlyDone.last;
    ZVRetainedSendNumbers::shared().store(platform::sha256(key), kHostRole, 9, nearlyDone);
    host->configure("127.0.0.1", peer.port, key, 9);
    host->sendApplicationDatagram(ZVPacketType::accept, ZVBytes{1, 0, 0, 0});
    auto last = peer.receive();
    ASSERT_TRUE(last);
    EXPECT_EQ(loadLE64(last->data() + 8), nearlyDone.last);
    EXPECT_EQ(errorOf([&] { host->sendApplicationDatagram(ZVPacketType::accept, ZVBytes{1, 0, 0, 0}); }),
              Kind::sendEpochUsedUp);
}

TEST(SecureDatagramTransport, RebindKeepsKeyAndReplayWindowOnTheSamePort) {
    LinkedPair pair;
    pair.connect();
    uint16_t port = pair.host->boundPort();
    // A datagram the host has already accepted (number 1 was the hello).
    ZVBytes old = pair.controllerDatagram(ZVPacketType::ping, ZVBytes(8), pair.base() + 1);

    pair.host->rebind("127.0.0.1", port);
    EXPECT_EQ(pair.host->boundPort(), port);
    pair.host->configure("-", 0, pair.key, pair.epoch);
    pair.controller->sendRawProbe("127.0.0.1", port, old);
    EXPECT_EQ(receiveOutcome(*pair.host).error, Kind::replay);

    // A new socket drops the key until the next configure.
    auto controller = pair.controller;
    controller->rebind("auto", 0);
    EXPECT_FALSE(controller->isConfigured());
    EXPECT_EQ(errorOf([&] { controller->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8)); }), Kind::invalidArgument);
}

TEST(SecureDatagramTransport, BindAddresses) {
    for (const char* address : {"auto", "", "0.0.0.0", "127.0.0.1"}) {
        auto transport = ZVSecureDatagramTransport::create(kHostRole, 0, 20, address);
        EXPECT_NE(transport->boundPort(), 0) << address;
    }
    try {
        ZVSecureDatagramTransport::create(kHostRole, 0, 20, "not an address");
        ADD_FAILURE();
    } catch (const ZVWireError& e) {
        EXPECT_EQ(e.kind(), Kind::resolveFailure);
        EXPECT_EQ(e.text(), "not an address");
    }
}

TEST(SecureDatagramTransport, RawProbeGoesOutUnsealed) {
    PlainSocket target;
    int lookups = 0;
    auto transport = ZVSecureDatagramTransport::create(
        kControllerRole, 0, 20, "auto", {}, {},
        [&](const std::string& host, uint16_t port, const addrinfo& hints) {
            ++lookups;
            return defaultAddressLookup(host, port, hints);
        });
    ZVBytes probe(48, 0x42);
    transport->sendRawProbe("127.0.0.1", target.port, probe);
    EXPECT_EQ(target.receive(), probe);
    EXPECT_EQ(errorOf([&] { transport->sendRawProbe("127.0.0.1", target.port, ZVBytes(513, 1)); }), Kind::invalidArgument);
    EXPECT_EQ(errorOf([&] { transport->sendRawProbe("127.0.0.1", target.port, ZVBytes()); }), Kind::invalidArgument);
    EXPECT_EQ(lookups, 1);
}

TEST(SecureDatagramTransport, InjectedReadsAndTheirErrors) {
    // A replacement socket layer: each read hands out what the test queued, or an errno.
    struct Script {
        std::optional<ZVBytes> bytes;
        int error = EAGAIN;
    } next;
    sockaddr_in6 from{};
    ZVUDPAddress peerAddress = udpAddressFromIPv4({htonl(0x0A000001), 4000});  // 10.0.0.1:4000
    auto read = [&](int, uint8_t* buffer, size_t capacity, sockaddr_storage* address, socklen_t* length) -> ssize_t {
        if (!next.bytes) {
            errno = next.error;
            return -1;
        }
        size_t n = std::min(capacity, next.bytes->size());
        std::memcpy(buffer, next.bytes->data(), n);
        std::memcpy(address, &peerAddress.raw, sizeof(sockaddr_in6));
        *length = sizeof(sockaddr_in6);
        next.bytes.reset();
        return ssize_t(n);
    };
    (void)from;
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto", read);
    ZVBytes key = randomKey();
    host->configure("-", 0, key, 1);

    next = {std::nullopt, EAGAIN};
    EXPECT_EQ(errorOf([&] { host->receiveDatagram(); }), Kind::timeout);
    next = {std::nullopt, ECONNREFUSED};
    EXPECT_EQ(errorOf([&] { host->receiveDatagram(); }), Kind::socketFailure);
    next = {std::nullopt, EMSGSIZE};
    EXPECT_EQ(errorOf([&] { host->receiveDatagram(); }), Kind::authenticationFailure);

    ZVBytes hello = sealDatagram(kControllerRole, ZVPacketType::hello, makeHelloPayload("s"), sessionKey(key), (1ull << 48) + 7);
    next = {hello, 0};
    ZVReceivedDatagram datagram = host->receiveDatagram();
    EXPECT_EQ(datagram.type, ZVPacketType::hello);
    EXPECT_EQ(datagram.source, (ZVIPv4Endpoint{htonl(0x0A000001), 4000}));
    next = {hello, 0};
    EXPECT_EQ(errorOf([&] { host->receiveDatagram(); }), Kind::replay);
}

namespace {
// A plain socket on another loopback address (127.0.0.N), to stand for a different host.
struct PlainSocketAt : PlainSocket {
    explicit PlainSocketAt(uint8_t last) {
        ::close(fd);
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000000u | last);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
};
}  // namespace

TEST(SecureDatagramTransport, UnpinnedControllerFansOutToAlternatesThenPins) {
    PlainSocket dialedPeer, punchingPeer;
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    ZVBytes key = randomKey();
    controller->configure("127.0.0.1", dialedPeer.port, key, 4);
    const uint64_t base = uint64_t(4) << 48;

    // A host punch from another port: handed up, remembered as an alternate, not pinned.
    punchingPeer.sendTo(controller->boundPort(), sealDatagram(kHostRole, ZVPacketType::hostPunch, ZVBytes{1, 0, 0, 0},
                                                               sessionKey(key), base + 1));
    Outcome punch = receiveOutcome(*controller);
    ASSERT_FALSE(punch.error);
    EXPECT_EQ(punch.datagram.type, ZVPacketType::hostPunch);
    EXPECT_TRUE(punch.datagram.reflexive);
    EXPECT_FALSE(controller->pinned());
    ASSERT_EQ(controller->alternates().size(), 1u);

    // One datagram, one send number, to the dialed peer and to the alternate.
    controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("s"));
    auto toDialed = dialedPeer.receive();
    auto toAlternate = punchingPeer.receive();
    ASSERT_TRUE(toDialed && toAlternate);
    EXPECT_EQ(*toDialed, *toAlternate);

    // The accept from the alternate pins the controller to it.
    punchingPeer.sendTo(controller->boundPort(), sealDatagram(kHostRole, ZVPacketType::accept, ZVBytes{1, 0, 0, 0},
                                                               sessionKey(key), base + 2));
    Outcome accept = receiveOutcome(*controller);
    ASSERT_FALSE(accept.error);
    EXPECT_TRUE(controller->pinned());
    EXPECT_TRUE(controller->alternates().empty());
    EXPECT_EQ(controller->peer()->identity, ZVPeerEndpoint(ZVIPv4Endpoint{loopbackAddress(), punchingPeer.port}));
    controller->sendApplicationDatagram(ZVPacketType::ping, ZVBytes(8));
    EXPECT_TRUE(punchingPeer.receive());
    EXPECT_FALSE(dialedPeer.receive(200));
}

TEST(SecureDatagramTransport, ControllerFirstContactOnlyFromDialedOrObservedAddress) {
    PlainSocket dialedPeer;
    PlainSocketAt stranger(2), observed(3);
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    Observed rejections;
    controller->setRejectionObserver(rejections.observer());
    ZVBytes key = randomKey();
    controller->configure("127.0.0.1", dialedPeer.port, key, 2, std::string("127.0.0.3"));
    EXPECT_TRUE(controller->isExpectedPeerAddress(loopbackAddress()));
    EXPECT_FALSE(controller->isExpectedPeerAddress(htonl(0x7F000003)));
    const uint64_t base = uint64_t(2) << 48;

    stranger.sendTo(controller->boundPort(),
                    sealDatagram(kHostRole, ZVPacketType::accept, ZVBytes{1, 0, 0, 0}, sessionKey(key), base + 1));
    EXPECT_EQ(receiveOutcome(*controller).error, Kind::authenticationFailure);
    ASSERT_EQ(rejections.count(), 1u);
    EXPECT_EQ(std::get<2>(rejections.calls[0]), ZVReceiveRejection::addressMismatch);
    EXPECT_FALSE(controller->pinned());

    // The observed address is accepted, whatever its port.
    observed.sendTo(controller->boundPort(),
                    sealDatagram(kHostRole, ZVPacketType::accept, ZVBytes{1, 0, 0, 0}, sessionKey(key), base + 2));
    Outcome accepted = receiveOutcome(*controller);
    ASSERT_FALSE(accepted.error);
    EXPECT_TRUE(accepted.datagram.reflexive);
    EXPECT_TRUE(controller->pinned());
    EXPECT_FALSE(controller->isExpectedPeerAddress(loopbackAddress()));
}

TEST(SecureDatagramTransport, IPv6PeerWaitsForItsProofBeforeApplicationSends) {
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    controller->configure("2600::1", 5000, randomKey(), 1);
    ASSERT_TRUE(controller->dialed());
    EXPECT_TRUE(std::holds_alternative<ZVIPv6Endpoint>(controller->dialed()->identity));
    EXPECT_EQ(errorOf([&] { controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("s")); }),
              Kind::timeout);
}

TEST(SecureDatagramTransport, ConcurrentSendersNeverShareASendNumber) {
    LinkedPair pair;
    pair.connect();
    constexpr int kPerThread = 300;
    std::atomic<bool> sending{true};
    std::set<uint64_t> seen;
    bool duplicate = false;
    std::thread receiver([&] {
        auto quietSince = std::chrono::steady_clock::now();
        while (sending || std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(300)) {
            try {
                ZVReceivedDatagram d = pair.host->receiveDatagram();
                duplicate = duplicate || !seen.insert(d.sequence).second;
                quietSince = std::chrono::steady_clock::now();
            } catch (const ZVWireError&) {
            }
        }
    });
    auto sendMany = [&] {
        for (int i = 0; i < kPerThread; ++i) {
            try {
                pair.controller->sendApplicationDatagram(ZVPacketType::userDataFragment, ZVBytes(200, uint8_t(i)));
            } catch (const ZVWireError&) {
            }
        }
    };
    std::thread a(sendMany), b(sendMany);
    // Configuration changes on a third thread must neither deadlock nor disturb the numbering.
    for (int i = 0; i < 20; ++i) pair.controller->configure("127.0.0.1", pair.host->boundPort(), pair.key, pair.epoch);
    a.join();
    b.join();
    sending = false;
    receiver.join();
    EXPECT_FALSE(duplicate);
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(pair.controller->sendNumbers().next, pair.base() + 2 + 2 * kPerThread);
}
