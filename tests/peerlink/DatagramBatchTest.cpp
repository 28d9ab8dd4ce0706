// Batched sending and read-ahead receiving between real sockets on loopback: each datagram of a
// batch is an ordinary sealed datagram with its own consecutive send number, and each one read
// ahead passes the receive checks on its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "peerlink/PlainSocket.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Crypto.h"

using namespace corvessa;
using Kind = ZVWireError::Kind;

namespace {

using corvessa::testing::PlainSocket;

ZVSessionKey sessionKey(const ZVBytes& bytes) {
    ZVSessionKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

ZVBytes payloadOf(size_t size, uint8_t seed) {
    ZVBytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

// Keeps receiving through timeouts (the read of a loaded machine may take a while).
std::variant<ZVReceivedDatagram, Kind> receiveOne(ZVSecureDatagramTransport& transport) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        try {
            return transport.receiveDatagram();
        } catch (const ZVWireError& error) {
            if (error.kind() != Kind::timeout || std::chrono::steady_clock::now() > deadline) return error.kind();
        }
    }
}

}  // namespace

// Runs of full datagrams with shorter ones among them, as video and file fragments come, and a
// run of equal short ones (sealed back to back, it leaves as one piece of memory).
TEST(DatagramBatch, EveryDatagramOfABatchIsAnOrdinarySealedDatagramInOrder) {
    const std::vector<size_t> sizes = {1152, 1152, 1152, 500, 1152, 1152, 1, 1152, 1152, 1152, 1152, 1152,
                                       1152, 1152, 1152, 1152, 1152, 1152, 40, 300, 300, 300, 300, 299, 1152};
    struct Case {
        const char* name;
        bool offload;
    };
    for (const Case& c : {Case{"segmentation offload", true}, Case{"one message per datagram", false}}) {
        SCOPED_TRACE(c.name);
        PlainSocket peer;
        ZVBytes keyBytes = platform::secureRandomBytes(32);
        auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
        host->configure("127.0.0.1", peer.port, keyBytes, 7);
        host->setSegmentOffload(c.offload);

        std::vector<ZVBytes> payloads;
        std::vector<ZVByteView> views;
        for (size_t i = 0; i < sizes.size(); ++i) payloads.push_back(payloadOf(sizes[i], uint8_t(i)));
        for (const auto& p : payloads) views.push_back(p);
        ZVBatchSendOutcome outcome = host->sendApplicationDatagrams(ZVPacketType::videoFragment, views);
        EXPECT_EQ(outcome.sent, sizes.size());
        EXPECT_FALSE(outcome.error);

        const uint64_t first = (uint64_t(7) << 48) | 1;
        for (size_t i = 0; i < sizes.size(); ++i) {
            SCOPED_TRACE(i);
            auto datagram = peer.receive();
            ASSERT_TRUE(datagram);
            ASSERT_EQ(datagram->size(), 36 + sizes[i]);
            auto header = parseDatagramHeader(*datagram, kHostRole);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->type, 32);
            EXPECT_EQ(header->sendNumber, first + i);
            ZVBytes opened(header->payloadLength);
            ASSERT_TRUE(openDatagramPayload(*datagram, *header, sessionKey(keyBytes), opened.data()));
            EXPECT_EQ(opened, payloads[i]);
        }
        EXPECT_FALSE(peer.receive(100));
        // The next single send continues the numbers.
        host->sendApplicationDatagram(ZVPacketType::audioPacket, payloadOf(10, 1));
        auto next = peer.receive();
        ASSERT_TRUE(next);
        EXPECT_EQ(parseDatagramHeader(*next, kHostRole)->sendNumber, first + sizes.size());
    }
}

TEST(DatagramBatch, AnOversizedPayloadEndsTheRunBeforeIt) {
    PlainSocket peer;
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    host->configure("127.0.0.1", peer.port, platform::secureRandomBytes(32), 3);
    ZVBytes fine = payloadOf(100, 1), oversized = payloadOf(1153, 2);
    std::vector<ZVByteView> views = {fine, fine, oversized, fine};
    ZVBatchSendOutcome outcome = host->sendApplicationDatagrams(ZVPacketType::videoFragment, views);
    EXPECT_EQ(outcome.sent, 2u);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), Kind::invalidArgument);
    EXPECT_TRUE(peer.receive());
    EXPECT_TRUE(peer.receive());
    EXPECT_FALSE(peer.receive(100));
}

// The controller's batch is captured, one datagram altered, and the lot delivered to a host at
// once, so the host reads them ahead together; only the altered one is refused. Delivered as one
// segmentation-offload message, the host's socket takes the run as one (UDP_GRO) and the
// datagrams are still checked one by one.
TEST(DatagramBatch, AnAlteredDatagramInsideABatchIsDroppedAlone) {
    struct Case {
        size_t altered;
        bool coalesced;
    };
    for (const Case& c : {Case{0, false}, Case{2, false}, Case{5, false}, Case{0, true}, Case{2, true}, Case{5, true}}) {
        const size_t altered = c.altered;
        SCOPED_TRACE(::testing::Message() << "altered " << altered << (c.coalesced ? ", coalesced" : ""));
        ZVBytes keyBytes = platform::secureRandomBytes(32);
        PlainSocket relay;
        auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
        controller->configure("127.0.0.1", relay.port, keyBytes, 1);
        auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
        host->configure("-", 0, keyBytes, 1);

        std::vector<ZVBytes> payloads;
        std::vector<ZVByteView> views;
        // A run sent as one message: all of one size but the last.
        const size_t shorter = c.coalesced ? 5 : 3;
        for (size_t i = 0; i < 6; ++i) payloads.push_back(payloadOf(i == shorter ? 300 : 1152, uint8_t(40 + i)));
        for (const auto& p : payloads) views.push_back(p);
        // The controller is not pinned yet, so its batch goes datagram by datagram: still numbered in order.
        ASSERT_EQ(controller->sendApplicationDatagrams(ZVPacketType::reliableDataFragment, views).sent, 6u);
        std::vector<ZVBytes> captured;
        for (size_t i = 0; i < 6; ++i) {
            auto datagram = relay.receive();
            ASSERT_TRUE(datagram);
            captured.push_back(*datagram);
        }
        captured[altered][40] ^= 0x01;  // inside the ciphertext
        if (c.coalesced) {
            relay.sendSegmented(host->boundPort(), captured);
        } else {
            for (const auto& datagram : captured) relay.sendTo(host->boundPort(), datagram);
        }

        const uint64_t first = (uint64_t(1) << 48) | 1;
        for (size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            auto result = receiveOne(*host);
            if (i == altered) {
                ASSERT_TRUE(std::holds_alternative<Kind>(result));
                EXPECT_EQ(std::get<Kind>(result), Kind::authenticationFailure);
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<ZVReceivedDatagram>(result));
            const auto& datagram = std::get<ZVReceivedDatagram>(result);
            EXPECT_EQ(datagram.type, 24);
            EXPECT_EQ(datagram.sequence, first + i);
            EXPECT_EQ(datagram.payload, payloads[i]);
        }
        // Delivered again, an accepted one is a replay.
        relay.sendTo(host->boundPort(), captured[altered == 0 ? 1 : 0]);
        auto again = receiveOne(*host);
        ASSERT_TRUE(std::holds_alternative<Kind>(again));
        EXPECT_EQ(std::get<Kind>(again), Kind::replay);
    }
}

// A run taken as one message whose datagrams are longer than the link's largest: each one is
// refused on its own, as if read alone, and what follows is read as usual.
TEST(DatagramBatch, OversizedDatagramsOfACoalescedRunAreRefusedOneByOne) {
    ZVBytes keyBytes = platform::secureRandomBytes(32);
    PlainSocket stranger;
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    host->configure("-", 0, keyBytes, 1);
    std::vector<ZVBytes> oversized(3, payloadOf(kMaxDatagramBytes + 12, 9));
    stranger.sendSegmented(host->boundPort(), oversized);
    ZVBytes hello = sealDatagram(kControllerRole, ZVPacketType::hello, makeHelloPayload("run"), sessionKey(keyBytes),
                                 (uint64_t(1) << 48) | 1);
    stranger.sendTo(host->boundPort(), hello);
    for (size_t i = 0; i < oversized.size(); ++i) {
        SCOPED_TRACE(i);
        auto result = receiveOne(*host);
        ASSERT_TRUE(std::holds_alternative<Kind>(result));
        EXPECT_EQ(std::get<Kind>(result), Kind::authenticationFailure);
    }
    auto result = receiveOne(*host);
    ASSERT_TRUE(std::holds_alternative<ZVReceivedDatagram>(result));
    EXPECT_EQ(std::get<ZVReceivedDatagram>(result).type, ZVPacketType::hello);
}

// Once the host has learnt its peer, batches both ways between two transports arrive whole.
TEST(DatagramBatch, TwoTransportsExchangeBatches) {
    ZVBytes keyBytes = platform::secureRandomBytes(32);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    host->configure("-", 0, keyBytes, 1);
    controller->configure("127.0.0.1", host->boundPort(), keyBytes, 1);
    controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("batch"));
    ASSERT_TRUE(std::holds_alternative<ZVReceivedDatagram>(receiveOne(*host)));
    host->sendApplicationDatagram(ZVPacketType::accept, payloadOf(8, 1));
    ASSERT_TRUE(std::holds_alternative<ZVReceivedDatagram>(receiveOne(*controller)));  // pins the host

    for (auto* pair : {&host, &controller}) {
        auto& from = *pair;
        auto& to = pair == &host ? controller : host;
        std::vector<ZVBytes> payloads;
        std::vector<ZVByteView> views;
        for (size_t i = 0; i < 40; ++i) payloads.push_back(payloadOf(i % 9 == 8 ? 77 : 1152, uint8_t(i)));
        for (const auto& p : payloads) views.push_back(p);
        ASSERT_EQ(from->sendApplicationDatagrams(ZVPacketType::reliableDataFragment, views).sent, 40u);
        uint64_t previous = 0;
        for (size_t i = 0; i < 40; ++i) {
            SCOPED_TRACE(i);
            auto result = receiveOne(*to);
            ASSERT_TRUE(std::holds_alternative<ZVReceivedDatagram>(result));
            const auto& datagram = std::get<ZVReceivedDatagram>(result);
            EXPECT_EQ(datagram.payload, payloads[i]);
            if (i > 0) {
                EXPECT_EQ(datagram.sequence, previous + 1);
            }
            previous = datagram.sequence;
        }
    }
}
