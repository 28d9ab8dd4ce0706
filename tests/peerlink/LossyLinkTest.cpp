#include <gtest/gtest.h>

#include "support/LossyLink.h"

using namespace corvessa;
using namespace corvessa::testing;

// The lossy link is the ground other tests stand on: it must be repeatable for a seed.
TEST(LossyLink, SameSeedSameFate) {
    auto run = [](uint64_t seed) {
        LossyLink link({0.3, 0.1, 0.3, seed});
        std::vector<uint8_t> arrived;
        link.setReceiverB([&](uint8_t, ZVBytes payload) { arrived.push_back(payload[0]); });
        for (uint8_t i = 0; i < 100; ++i) link.endA().sendApplicationDatagram(24, ZVBytes{i});
        link.deliverUntilQuiet();
        return arrived;
    };
    auto first = run(7);
    EXPECT_EQ(first, run(7));
    EXPECT_NE(first, run(8));
    EXPECT_LT(first.size(), 100u);
    EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));
}
