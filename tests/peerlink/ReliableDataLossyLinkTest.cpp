// Two reliable data channels across the seeded lossy link: every message arrives once and whole.
#include <gtest/gtest.h>

#include <map>

#include "peerlink/ZVReliableDataChannel.h"
#include "support/FakeClock.h"
#include "support/LossyLink.h"
#include "support/SendingThrough.h"

using namespace corvessa;
using namespace corvessa::reliabledata;
using namespace corvessa::testing;

namespace {

ZVBytes fileBytes(size_t size, uint64_t seed) {
    ZVBytes bytes(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = uint8_t(x);
    }
    return bytes;
}

struct Received {
    std::map<std::pair<uint32_t, ZVBytes>, int> counts;
    ZVReliableDataChannel::DeliveryOperation op() {
        return [this](uint32_t tag, ZVByteView message) {
            counts[{tag, ZVBytes(message.begin(), message.end())}] += 1;
            return true;
        };
    }
};

}  // namespace

TEST(ReliableDataOverLossyLink, EveryMessageArrivesExactlyOnceAndIntact) {
    const LossOptions links[] = {
        {0.10, 0.05, 0.20, 11},
        {0.25, 0.10, 0.30, 12},
        {0.02, 0.30, 0.50, 13},
    };
    for (const auto& options : links) {
        SCOPED_TRACE(options.seed);
        FakeClock clock{10000};
        LossyLink link(options);
        ZVReliableDataChannel controller{controllerChannel, 65536, std::nullopt, clock.fn()};
        ZVReliableDataChannel host{hostChannel, 65536, std::nullopt, clock.fn()};
        auto toHost = sendingThrough(link.endA()), toController = sendingThrough(link.endB());
        Received atHost, atController;
        link.setReceiverB([&](uint8_t type, ZVBytes payload) {
            if (type == fragmentPacketType) host.receiveFragment(payload, atHost.op(), toController);
            if (type == acknowledgementPacketType) host.receiveAcknowledgement(payload);
        });
        link.setReceiverA([&](uint8_t type, ZVBytes payload) {
            if (type == fragmentPacketType) controller.receiveFragment(payload, atController.op(), toHost);
            if (type == acknowledgementPacketType) controller.receiveAcknowledgement(payload);
        });

        ZVBytes file = fileBytes(1048576, options.seed);
        ZVBytes reply = fileBytes(100000, options.seed + 100);
        std::vector<ZVBytes> texts;
        ASSERT_TRUE(controller.send(fileTag, {{file, ZVReliablePriority::bulk}}));
        for (int i = 0; i < 200; ++i) {
            texts.push_back(bytesFromString("clipboard " + std::to_string(i) + std::string(size_t(i * 17), 'x')));
            texts.back().push_back(0);
            ASSERT_TRUE(controller.send(clipboardTextTag, {{texts.back(), ZVReliablePriority::control}}));
        }
        ASSERT_TRUE(host.send(fileTag, {{reply, ZVReliablePriority::bulk}}));

        int steps = 0;
        for (; steps < 60000; ++steps) {
            controller.pump(toHost);
            host.pump(toController);
            link.deliverQueued();
            clock.advance(10);
            if (controller.statistics().queuedMessages == 0 && host.statistics().queuedMessages == 0 &&
                link.queued() == 0)
                break;
        }
        ASSERT_LT(steps, 60000);
        ASSERT_EQ(atHost.counts.size(), 201u);
        EXPECT_EQ((atHost.counts[{fileTag, file}]), 1);
        for (const auto& text : texts) EXPECT_EQ((atHost.counts[{clipboardTextTag, text}]), 1);
        ASSERT_EQ(atController.counts.size(), 1u);
        EXPECT_EQ((atController.counts[{fileTag, reply}]), 1);
        EXPECT_GT(link.counters().dropped, 0u);
        EXPECT_GT(controller.pressureSnapshot().retransmittedFragments, 0u);
    }
}
