#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/ZVBufferPool.h"

using namespace corvessa;

namespace {

constexpr size_t KiB = 1024;

}  // namespace

// Which buffer a take gets back after some were given: the kept one given last that fits, or a
// fresh one of zeros when none is kept that fits.
TEST(BufferPool, TakesBackTheLastKeptBufferThatFits) {
    struct Case {
        const char* name;
        size_t maximumBuffers;
        uint64_t maximumBytes;
        std::vector<size_t> given;
        size_t taken;
        int reused;  // index into given, or -1: a fresh buffer
    } cases[] = {
        {"the same size", 8, 16 << 20, {240 * KiB}, 240 * KiB, 0},
        {"a smaller size", 8, 16 << 20, {240 * KiB}, 100 * KiB, 0},
        {"a larger size", 8, 16 << 20, {240 * KiB}, 241 * KiB, -1},
        {"the later given of two that fit", 8, 16 << 20, {256 * KiB, 1024 * KiB, 128 * KiB}, 200 * KiB, 1},
        {"a small buffer is not kept", 8, 16 << 20, {64 * KiB - 1}, 1000, -1},
        {"a small take is never served", 8, 16 << 20, {240 * KiB}, 64 * KiB - 1, -1},
        {"no room for a second buffer", 1, 16 << 20, {240 * KiB, 512 * KiB}, 300 * KiB, -1},
        {"no bytes left for a second buffer", 8, 300 * KiB, {240 * KiB, 512 * KiB}, 300 * KiB, -1},
        {"the first kept when the second does not fit", 8, 300 * KiB, {240 * KiB, 512 * KiB}, 200 * KiB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVBufferPool pool(c.maximumBuffers, c.maximumBytes);
        std::vector<const uint8_t*> storage;
        for (size_t size : c.given) {
            ZVBytes buffer(size, 0xA5);
            storage.push_back(buffer.data());
            pool.give(std::move(buffer));
            EXPECT_TRUE(buffer.empty());
        }
        ZVBytes taken = pool.take(c.taken);
        ASSERT_EQ(taken.size(), c.taken);
        if (c.reused >= 0) {
            EXPECT_EQ(taken.data(), storage[size_t(c.reused)]);
            EXPECT_EQ(taken.front(), 0xA5);
        } else {
            for (const auto* kept : storage) EXPECT_NE(taken.data(), kept);
            EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [](uint8_t b) { return b == 0; }));
        }
    }
}

// A buffer taken back is no longer kept: two takes never share storage, and a buffer given back
// after use (shrunk to its message) serves its whole allocation again.
TEST(BufferPool, AKeptBufferServesOneTakeAtATime) {
    ZVBufferPool pool(8, 16 << 20);
    pool.give(ZVBytes(256 * KiB, 1));
    ZVBytes first = pool.take(200 * KiB);
    ZVBytes second = pool.take(200 * KiB);
    EXPECT_NE(first.data(), second.data());
    const uint8_t* storage = first.data();
    pool.give(std::move(first));
    ZVBytes again = pool.take(256 * KiB);
    EXPECT_EQ(again.data(), storage);
    EXPECT_EQ(again.size(), 256 * KiB);
}
