#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/ErasureCode.h"

using corvessa::platform::ErasureCode;

namespace {

std::vector<std::vector<uint8_t>> randomBlocks(int count, size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::vector<uint8_t>> blocks(size_t(count), std::vector<uint8_t>(length, 0));
    for (auto& block : blocks) {
        for (auto& byte : block) byte = uint8_t(random());
    }
    return blocks;
}

}  // namespace

// Blocks lost in each pattern (data blocks first, then parity): any `data` of the blocks give the
// data back; one loss more than the parity cannot be recovered and leaves the buffers untouched.
TEST(ErasureCode, RecoversEveryPatternOfAtMostParityLosses) {
    struct Case {
        int data, parity;
        std::set<int> lost;
        bool recovered;
    };
    const std::vector<Case> cases{
        {1, 1, {0}, true},
        {1, 1, {1}, true},
        {1, 1, {0, 1}, false},
        {4, 2, {}, true},
        {4, 2, {0, 3}, true},
        {4, 2, {1, 4}, true},
        {4, 2, {4, 5}, true},
        {4, 2, {0, 1, 2}, false},
        {19, 4, {0, 5, 11, 18}, true},
        {19, 4, {2, 3, 19, 22}, true},
        {19, 4, {0, 1, 2, 3, 4}, false},
        {80, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {192, 48, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 191,
                   1, 11, 21, 31, 41, 51, 61, 71, 81, 91, 101, 111, 121, 131, 141, 151, 161, 171, 181, 190,
                   200, 210, 220, 230, 239, 2, 12, 22},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.data << "+" << c.parity << " losing " << c.lost.size());
        const size_t length = 1128;
        ErasureCode code(c.data, c.parity);
        auto data = randomBlocks(c.data, length, uint32_t(c.data * 31 + c.parity));
        std::vector<std::vector<uint8_t>> parity(size_t(c.parity), std::vector<uint8_t>(length, 0));
        std::vector<const uint8_t*> dataIn;
        std::vector<uint8_t*> parityOut;
        for (auto& block : data) dataIn.push_back(block.data());
        for (auto& block : parity) parityOut.push_back(block.data());
        code.encode(dataIn, parityOut, length);

        std::vector<std::vector<uint8_t>> arrived = data;
        arrived.insert(arrived.end(), parity.begin(), parity.end());
        std::vector<uint8_t> present(arrived.size(), 1);
        for (int index : c.lost) {
            present[size_t(index)] = 0;
            std::fill(arrived[size_t(index)].begin(), arrived[size_t(index)].end(), uint8_t(0xEE));
        }
        std::vector<uint8_t*> blocks;
        for (auto& block : arrived) blocks.push_back(block.data());
        EXPECT_EQ(code.recover(blocks, present, length), c.recovered);
        for (int index = 0; index < c.data; ++index) {
            if (c.recovered) {
                EXPECT_EQ(arrived[size_t(index)], data[size_t(index)]) << "block " << index;
            } else if (!present[size_t(index)]) {
                EXPECT_EQ(arrived[size_t(index)], std::vector<uint8_t>(length, 0xEE)) << "block " << index;
            }
        }
    }
}

TEST(ErasureCode, RefusesBlockCountsOutsideTheField) {
    for (auto [data, parity] : std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {200, 56}, {-1, 4}}) {
        EXPECT_THROW(ErasureCode(data, parity), std::invalid_argument) << data << "+" << parity;
    }
    EXPECT_NO_THROW(ErasureCode(200, 55));
}
