// The video worker's parity over sealed transports on loopback, through a relay that loses
// datagrams at random: a controller that announced parity gets its frames whole, rebuilt where
// fragments were lost; one that did not is never sent a parity datagram.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "host/media/ZVMediaSender.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoParity.h"
#include "peerlink/ZVWireError.h"
#include "platform/Crypto.h"
#include "support/LossyLink.h"

using namespace corvessa;
using namespace std::chrono_literals;

namespace {

ZVBytes randomBytes(size_t size, uint32_t seed) {
    ZVBytes bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

struct Outcome {
    uint64_t frames = 0;          // frames handed up with exactly the bytes sent
    uint64_t wrong = 0;           // frames handed up with other bytes
    uint64_t parityDatagrams = 0; // type-38 datagrams that arrived
    ZVMediaReceiverCounters counters;
    uint64_t dropped = 0;
};

// Streams `count` HEVC frames (a keyframe, then frames of 2 to 24 KB) from a video worker to a
// controller's receiver through a relay losing `loss` of the datagrams.
Outcome stream(double loss, bool announced, int count) {
    ZVBytes key = platform::secureRandomBytes(32);
    auto host = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controller = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    corvessa::testing::LossyUdpRelay relay(host->boundPort(), {0.0, 0.0, 0.0, 65});
    host->configure("-", 0, key, 1);
    controller->configure("127.0.0.1", relay.port(), key, 1);
    for (bool connected = false; !connected;) {
        controller->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("parity"));
        try {
            connected = host->receiveDatagram().type == ZVPacketType::hello;
        } catch (const ZVWireError&) {
        }
    }
    relay.setLoss(loss);

    std::mutex lock;
    std::map<uint32_t, ZVBytes> sent;
    Outcome outcome;
    std::atomic<bool> receiving{true};
    std::atomic<uint64_t> received{0};
    std::thread receiver([&] {
        ZVMediaReceiver reassembly;
        ZVReceivedDatagram datagram;
        while (receiving) {
            try {
                controller->receiveDatagram(datagram);
            } catch (const ZVWireError&) {
                continue;
            }
            ++received;
            if (datagram.type == ZVPacketType::videoParity) ++outcome.parityDatagrams;
            auto frame = reassembly.receiveFragment(datagram);
            reassembly.takeIncompleteFrame();
            if (!frame) continue;
            std::lock_guard<std::mutex> guard(lock);
            auto expected = sent.find(frame->id);
            if (expected != sent.end() && expected->second == frame->bytes) {
                ++outcome.frames;
            } else {
                ++outcome.wrong;
            }
        }
        outcome.counters = reassembly.counters();
    });

    {
        ZVMediaSender sender([&](uint8_t type, ZVByteView payload) { host->sendApplicationDatagram(type, payload); },
                             [&](uint8_t type, std::span<const ZVByteView> payloads) {
                                 return host->sendApplicationDatagrams(type, payloads);
                             },
                             32);
        sender.video().configurePacing(8000000, 60, sender.video().deliveryState().generation);
        if (announced) sender.video().setParityLoss(loss);
        std::atomic<int> completed{0};
        for (int index = 0; index < count; ++index) {
            const bool keyFrame = index == 0;
            ZVBytes bytes = randomBytes(keyFrame ? 60000 : 2000 + size_t(index % 12) * 2000, uint32_t(index + 1));
            std::lock_guard<std::mutex> guard(lock);  // the frame is known before its fragments arrive
            ZVBytes copy = bytes;
            uint32_t id = sender.video().submit(ZVVideoCodec::hevc, uint64_t(index) * 166667, keyFrame,
                                                std::move(bytes), std::nullopt, std::nullopt, std::nullopt,
                                                [&](const ZVMediaVideoSendResult&) { ++completed; });
            sent[id] = std::move(copy);
        }
        while (completed < count) std::this_thread::sleep_for(10ms);
    }
    // What is still on its way lands: the receiver has been quiet for half a second.
    for (uint64_t seen = received.load();; ) {
        std::this_thread::sleep_for(500ms);
        uint64_t now = received.load();
        if (now == seen) break;
        seen = now;
    }
    receiving = false;
    receiver.join();
    outcome.dropped = relay.dropped();
    return outcome;
}

}  // namespace

TEST(VideoParityOverLoopback, AnnouncedParityRebuildsWhatTheLinkLost) {
    const int count = 150;
    Outcome outcome = stream(0.03, true, count);
    EXPECT_GT(outcome.dropped, 0u);
    EXPECT_GT(outcome.parityDatagrams, 0u);
    EXPECT_GT(outcome.counters.framesRecovered, 0u);
    EXPECT_EQ(outcome.wrong, 0u);
    // Each frame survives 3% loss with a chance of at least 99.9%; the share leaves room for
    // datagrams that a loaded machine's loopback drops on top.
    EXPECT_GE(outcome.frames, uint64_t(count) * 9 / 10) << "rebuilt " << outcome.counters.framesRecovered;
}

TEST(VideoParityOverLoopback, NoParityReachesAControllerThatDidNotAnnounceIt) {
    Outcome outcome = stream(0.03, false, 40);
    EXPECT_GT(outcome.dropped, 0u);
    EXPECT_EQ(outcome.parityDatagrams, 0u);
    EXPECT_EQ(outcome.counters.parityReceived, 0u);
    EXPECT_EQ(outcome.wrong, 0u);
}
