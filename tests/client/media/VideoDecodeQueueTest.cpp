// Admission to the decoder's bounded queue: the frame, byte and age limits, the flush and the
// restart from a key frame.
#include <gtest/gtest.h>

#include "peerlink/ZVNALUnits.h"
#include "client/media/ZVVideoDecodeQueue.h"

namespace corvessa {
namespace {

constexpr uint64_t kMiB64 = 67'108'864;

ZVEncodedFrame frameOf(size_t size, bool keyFrame) {
    ZVEncodedFrame frame;
    frame.keyFrame = keyFrame;
    frame.bytes.assign(size, 0);
    return frame;
}

TEST(VideoDecodeQueue, Admission) {
    struct Case {
        const char* name;
        size_t queued;             // frames of 100 bytes queued at time 0
        bool waitingForKeyframe;
        uint64_t now;
        size_t size;
        bool keyFrame;
        bool refused;
        size_t framesAfter;
        bool waitingAfter;
    };
    const Case cases[] = {
        {"plain frame joins the queue", 3, false, 10, 100, false, false, 4, false},
        {"non-key frame while waiting for a key frame", 3, true, 10, 100, false, true, 3, true},
        {"key frame ends the wait", 3, true, 10, 100, true, false, 4, false},
        {"128 queued: a non-key frame empties the queue", 128, false, 10, 100, false, true, 0, true},
        {"128 queued: a key frame restarts the queue", 128, false, 10, 100, true, false, 1, false},
        {"127 queued: room for one more", 127, false, 10, 100, false, false, 128, false},
        {"oldest exactly 200 ms old flushes", 2, false, 200'000'000, 100, false, true, 0, true},
        {"oldest 199.999999 ms old does not", 2, false, 199'999'999, 100, false, false, 3, false},
        {"an empty queue never ages", 0, false, 900'000'000, 100, false, false, 1, false},
        {"a key frame over 64 MiB is refused", 2, false, 10, kMiB64 + 1, true, true, 0, true},
        {"a key frame of exactly 64 MiB is admitted", 2, false, 10, kMiB64, true, false, 1, false},
        {"bytes beyond 64 MiB flush", 2, false, 10, kMiB64 - 199, false, true, 0, true},
        {"bytes up to 64 MiB fit", 2, false, 10, kMiB64 - 200, false, false, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVVideoDecodeQueue queue;
        for (size_t i = 0; i < c.queued; ++i) ASSERT_FALSE(queue.admit(frameOf(100, i == 0), std::nullopt, 0));
        queue.waitingForKeyframe = c.waitingForKeyframe;
        EXPECT_EQ(queue.admit(frameOf(c.size, c.keyFrame), std::nullopt, c.now), c.refused);
        EXPECT_EQ(queue.frames.size(), c.framesAfter);
        EXPECT_EQ(queue.waitingForKeyframe, c.waitingAfter);
        uint64_t bytes = 0;
        for (const auto& queued : queue.frames) bytes += queued.frame.bytes.size();
        EXPECT_EQ(queue.bytes, bytes);
    }
}

TEST(VideoDecodeQueue, OldestLeavesFirstWithItsScope) {
    ZVVideoDecodeQueue queue;
    queue.admit(frameOf(10, true), ZVVideoFrameScope{"a", 1}, 5);
    queue.admit(frameOf(20, false), std::nullopt, 6);
    auto first = queue.takeOldest();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->scope, (ZVVideoFrameScope{"a", 1}));
    EXPECT_EQ(first->queuedAt, 5u);
    EXPECT_EQ(queue.bytes, 20u);
    EXPECT_FALSE(queue.takeOldest()->scope);
    EXPECT_FALSE(queue.takeOldest());
    EXPECT_EQ(queue.bytes, 0u);
}

TEST(NALUnits, SplittingAccessUnits) {
    using Units = std::vector<std::vector<uint8_t>>;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        Units units;
    };
    const Case cases[] = {
        {"4-byte start codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        {"3-byte and 4-byte codes with extra zeros",
         {0, 0, 1, 0x67, 1, 2, 0, 0, 0, 0, 0, 1, 0x68, 3, 0, 0},
         {{0x67, 1, 2}, {0x68, 3}}},
        {"bytes before the first start code are ignored", {9, 9, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
        {"empty units are skipped", {0, 0, 1, 0, 0, 1, 0x41, 5}, {{0x41, 5}}},
        {"shorter than 4 bytes", {0, 0, 1}, {}},
        {"no start code", {1, 2, 3, 4, 5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Units got;
        for (auto unit : splitNALUnits(c.data)) got.emplace_back(unit.begin(), unit.end());
        EXPECT_EQ(got, c.units);
    }
    const uint8_t hevcSPS[] = {0x42, 0x01};
    const uint8_t h264IDR[] = {0x65};
    EXPECT_EQ(nalUnitType(ZVVideoCodec::hevc, hevcSPS), 33);
    EXPECT_EQ(nalUnitType(ZVVideoCodec::h264, h264IDR), 5);
}

}  // namespace
}  // namespace corvessa
