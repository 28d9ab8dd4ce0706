#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "common/LittleEndian.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVVideoFragment.h"
#include "peerlink/ZVVideoParity.h"

using namespace corvessa;

namespace {

ZVEncodedFrame randomFrame(uint32_t id, size_t size, bool key) {
    ZVEncodedFrame frame{id, ZVVideoCodec::hevc, uint64_t(id) * 166667, key, ZVBytes(size)};
    std::mt19937 random(id * 7 + uint32_t(size));
    for (auto& b : frame.bytes) b = uint8_t(random());
    return frame;
}

ZVReceivedDatagram datagram(uint8_t type, ZVBytes payload) {
    ZVReceivedDatagram d;
    d.type = type;
    d.payload = std::move(payload);
    return d;
}

// The frame's fragments and parity without the lost ones, in sending order (or parity first);
// gives the frames the receiver handed up.
std::vector<ZVEncodedFrame> deliver(ZVMediaReceiver& receiver, const ZVEncodedFrame& frame, uint32_t parityPerGroup,
                                    const std::set<uint32_t>& lostFragments, const std::set<uint32_t>& lostParity,
                                    bool parityFirst = false) {
    std::vector<ZVReceivedDatagram> fragments, parity;
    for (uint32_t i = 0; i < videoFragmentCount(frame.bytes.size()); ++i) {
        if (lostFragments.contains(i)) continue;
        ZVBytes payload;
        writeVideoFragment(frame, uint16_t(i), payload);
        fragments.push_back(datagram(kVideoFragmentType, std::move(payload)));
    }
    if (parityPerGroup > 0) {
        std::vector<ZVBytes> payloads;
        writeVideoParity(frame, parityPerGroup, payloads);
        for (uint32_t i = 0; i < payloads.size(); ++i) {
            if (!lostParity.contains(i)) parity.push_back(datagram(kVideoParityType, std::move(payloads[i])));
        }
    }
    std::vector<ZVEncodedFrame> out;
    auto feed = [&](const std::vector<ZVReceivedDatagram>& datagrams) {
        for (const auto& d : datagrams) {
            if (auto whole = receiver.receiveFragment(d)) out.push_back(std::move(*whole));
        }
    };
    feed(parityFirst ? parity : fragments);
    feed(parityFirst ? fragments : parity);
    return out;
}

std::set<uint32_t> run(uint32_t first, uint32_t count) {
    std::set<uint32_t> out;
    for (uint32_t i = first; i < first + count; ++i) out.insert(i);
    return out;
}

}  // namespace

TEST(VideoParity, ParityPerGroupGrowsWithLossAndGroupSize) {
    struct Case {
        uint32_t fragments;
        double loss;
        uint32_t parity;
    };
    for (const auto& c : std::vector<Case>{{19, 0.0, 0},   {1, 0.005, 1},  {19, 0.005, 2},  {80, 0.005, 3},
                                           {5, 0.01, 2},   {19, 0.01, 3},  {1, 0.03, 1},    {2, 0.03, 1},
                                           {3, 0.03, 2},   {19, 0.03, 4},  {80, 0.03, 9},   {192, 0.03, 15},
                                           {192, 0.4, 48}, {0, 0.03, 0}}) {
        EXPECT_EQ(videoParityPerGroup(c.fragments, c.loss), c.parity) << c.fragments << " at " << c.loss;
    }
}

TEST(VideoParity, FramesOfMoreThan192FragmentsAreInterleavedIntoGroups) {
    struct Case {
        uint32_t fragments, groups;
        std::vector<uint32_t> sizes;
    };
    for (const auto& c : std::vector<Case>{{1, 1, {1}}, {192, 1, {192}}, {193, 2, {97, 96}}, {7437, 39, {191, 191}}}) {
        EXPECT_EQ(videoParityGroupCount(c.fragments), c.groups) << c.fragments;
        for (uint32_t g = 0; g < c.sizes.size(); ++g) {
            EXPECT_EQ(videoParityGroupSize(c.fragments, c.groups, g), c.sizes[g]) << c.fragments << " group " << g;
        }
    }
}

// Each case loses some of one keyframe's fragments (and parity) on the way.
TEST(VideoParity, ReceiverRebuildsLostFragmentsWhenEnoughParityArrives) {
    struct Case {
        const char* name;
        size_t size;
        uint32_t parityPerGroup;
        std::set<uint32_t> lostFragments, lostParity;
        bool parityFirst;
        bool whole;
        uint64_t rebuilt;
    };
    const size_t twoGroups = 201 * 1128 - 1000;  // 201 fragments: groups of 101 and 100
    const std::vector<Case> cases{
        {"nothing lost", 5000, 2, {}, {}, false, true, 0},
        {"one fragment frame from its parity alone", 500, 1, {0}, {}, false, true, 1},
        {"the short last fragment", 5000, 2, {4}, {}, false, true, 1},
        {"two fragments with two parity", 5000, 2, {1, 3}, {}, false, true, 2},
        {"parity ahead of the fragments", 5000, 2, {0, 2}, {}, true, true, 2},
        {"a fragment and a parity lost", 5000, 2, {2}, {0}, false, true, 1},
        {"more lost than the parity", 5000, 2, {0, 1, 2}, {}, false, false, 0},
        {"a fragment and both parity", 5000, 2, {0}, {0, 1}, false, false, 0},
        {"a burst spread over two groups", twoGroups, 5, run(50, 10), {}, false, true, 10},
        {"a burst too long for its groups", twoGroups, 5, run(50, 12), {}, false, false, 0},
        {"without parity", 5000, 0, {3}, {}, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVMediaReceiver receiver;
        auto frame = randomFrame(1, c.size, true);
        auto out = deliver(receiver, frame, c.parityPerGroup, c.lostFragments, c.lostParity, c.parityFirst);
        auto counters = receiver.counters();
        if (c.whole) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].bytes, frame.bytes);
            EXPECT_EQ(out[0].id, 1u);
            EXPECT_TRUE(out[0].keyFrame);
            EXPECT_EQ(out[0].codec, ZVVideoCodec::hevc);
            EXPECT_EQ(out[0].timestamp100ns, frame.timestamp100ns);
            EXPECT_FALSE(out[0].incomplete);
        } else {
            EXPECT_TRUE(out.empty());
        }
        EXPECT_EQ(counters.fragmentsRecovered, c.rebuilt);
        EXPECT_EQ(counters.framesRecovered, c.rebuilt > 0 ? 1u : 0u);
        EXPECT_EQ(counters.framesComplete, c.whole ? 1u : 0u);
    }
}

TEST(VideoParity, StreamGoesOnWithoutLossAfterARebuiltFrame) {
    ZVMediaReceiver receiver;
    auto key = randomFrame(1, 30000, true), next = randomFrame(2, 3000, false), later = randomFrame(3, 400, false);
    ASSERT_EQ(deliver(receiver, key, 3, {0, 7}, {}).size(), 1u);
    // All of frame 2 but the parity, which arrives for a frame already whole.
    auto second = deliver(receiver, next, 1, {}, {});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].afterLoss);
    // Frame 3 arrives as its parity alone.
    auto third = deliver(receiver, later, 1, {0}, {});
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].bytes, later.bytes);
    EXPECT_FALSE(third[0].afterLoss);
    EXPECT_FALSE(receiver.keyFrameRequestPending());
    auto counters = receiver.counters();
    EXPECT_EQ(counters.framesComplete, 3u);
    EXPECT_EQ(counters.framesRecovered, 2u);
    EXPECT_EQ(counters.fragmentsRecovered, 3u);
    EXPECT_EQ(counters.framesLost, 0u);
    EXPECT_EQ(counters.parityReceived, 3u + 1u + 1u);
}

TEST(VideoParity, MalformedParityIsDropped) {
    auto frame = randomFrame(9, 5000, true);
    std::vector<ZVBytes> payloads;
    writeVideoParity(frame, 2, payloads);
    ASSERT_EQ(payloads.size(), 2u);
    ASSERT_TRUE(parseVideoParityHeader(payloads[1]));
    struct Mutation {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    for (const auto& m : std::vector<Mutation>{{"frame ID 0", 0, 0},
                                               {"count not the size's", 8, 4},
                                               {"two groups for five fragments", 10, 2},
                                               {"group beyond the count", 11, 1},
                                               {"no parity", 12, 0},
                                               {"49 parity", 12, 49},
                                               {"index beyond the count", 13, 2},
                                               {"no codec", 14, 4}}) {
        ZVBytes bad = payloads[1];
        if (m.offset == 0) {
            storeLE32(bad.data(), 0);
        } else {
            bad[m.offset] = m.value;
        }
        EXPECT_FALSE(parseVideoParityHeader(bad)) << m.name;
        ZVMediaReceiver receiver;
        EXPECT_FALSE(receiver.receiveFragment(datagram(kVideoParityType, bad))) << m.name;
        EXPECT_EQ(receiver.counters().parityReceived, 0u) << m.name;
    }
    ZVBytes shorter(payloads[1].begin(), payloads[1].end() - 1);
    EXPECT_FALSE(parseVideoParityHeader(shorter));
}
