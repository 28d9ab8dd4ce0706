#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "common/LittleEndian.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVVideoFragment.h"
#include "support/LossyLink.h"

using namespace corvessa;
using namespace corvessa::testing;

namespace {

ZVEncodedFrame makeFrame(uint32_t id, size_t size, bool key, ZVVideoCodec codec = ZVVideoCodec::h264) {
    ZVEncodedFrame frame{id, codec, uint64_t(id) * 166667, key, ZVBytes(size)};
    std::mt19937 random(id);
    for (auto& b : frame.bytes) b = uint8_t(random());
    return frame;
}

std::vector<ZVBytes> fragmentsOf(const ZVEncodedFrame& frame) {
    std::vector<ZVBytes> out(videoFragmentCount(frame.bytes.size()));
    for (size_t i = 0; i < out.size(); ++i) writeVideoFragment(frame, uint16_t(i), out[i]);
    return out;
}

ZVReceivedDatagram datagram(ZVBytes payload, uint8_t type = kVideoFragmentType) {
    ZVReceivedDatagram d;
    d.type = type;
    d.payload = std::move(payload);
    return d;
}

// Feeds every fragment; gives the frames that came out.
std::vector<ZVEncodedFrame> feed(ZVMediaReceiver& receiver, const std::vector<ZVBytes>& fragments) {
    std::vector<ZVEncodedFrame> out;
    for (const auto& f : fragments) {
        if (auto frame = receiver.receiveFragment(datagram(f))) out.push_back(std::move(*frame));
    }
    return out;
}

// One hand-made header over a payload of `bytes` bytes.
ZVBytes header(uint32_t id, uint32_t size, uint16_t index, uint16_t count, uint16_t length, uint8_t codec,
               size_t bytes) {
    ZVBytes p(kVideoFragmentHeaderBytes + bytes, 0x5A);
    storeLE32(p.data(), id);
    storeLE32(p.data() + 4, size);
    storeLE16(p.data() + 8, index);
    storeLE16(p.data() + 10, count);
    storeLE16(p.data() + 12, length);
    p[14] = codec;
    p[15] = 1;
    storeLE64(p.data() + 16, 0);
    return p;
}

}  // namespace

TEST(VideoFragment, FramesAreCutAt1128Bytes) {
    struct Case { size_t size; std::vector<uint16_t> lengths; };
    for (const auto& c : std::vector<Case>{{1, {1}}, {1128, {1128}}, {1129, {1128, 1}}, {3384, {1128, 1128, 1128}}}) {
        auto frame = makeFrame(7, c.size, true, ZVVideoCodec::hevc);
        auto fragments = fragmentsOf(frame);
        ASSERT_EQ(fragments.size(), c.lengths.size());
        for (size_t i = 0; i < fragments.size(); ++i) {
            auto h = parseVideoFragmentHeader(fragments[i]);
            ASSERT_TRUE(h) << c.size << " #" << i;
            EXPECT_EQ(h->frameID, 7u);
            EXPECT_EQ(h->frameSize, c.size);
            EXPECT_EQ(h->index, i);
            EXPECT_EQ(h->count, c.lengths.size());
            EXPECT_EQ(h->length, c.lengths[i]);
            EXPECT_EQ(h->codec, ZVVideoCodec::hevc);
            EXPECT_TRUE(h->keyFrame);
            EXPECT_EQ(h->timestamp100ns, 7u * 166667);
            EXPECT_EQ(fragments[i].size(), 24u + c.lengths[i]);
        }
    }
    EXPECT_EQ(videoFragmentCount(kVideoFrameMaximumBytes), 7437u);
}

TEST(MediaReceiver, RefusesMalformedFragmentsWithoutCountingThem) {
    ZVBytes good = header(1, 1200, 1, 2, 72, 1, 72);
    ZVBytes keyFlagTwo = good;
    keyFlagTwo[15] = 2;  // any non-zero keyframe byte is a keyframe
    ASSERT_TRUE(parseVideoFragmentHeader(good));
    ASSERT_TRUE(parseVideoFragmentHeader(keyFlagTwo));
    struct Case { const char* what; ZVBytes payload; uint8_t type = kVideoFragmentType; };
    const std::vector<Case> cases = {
        {"last fragment claims a full length", header(1, 1200, 1, 2, 1128, 1, 1128)},
        {"last fragment one byte short", header(1, 1200, 1, 2, 71, 1, 71)},
        {"middle fragment short", header(1, 3000, 0, 3, 1127, 1, 1127)},
        {"index past count", header(1, 1200, 2, 2, 72, 1, 72)},
        {"index at a wrong count", header(1, 1200, 1, 3, 72, 1, 72)},
        {"size 0", header(1, 0, 0, 0, 0, 1, 0)},
        {"size over 8 MiB", header(1, kVideoFrameMaximumBytes + 1, 0, 7438, 1128, 1, 1128)},
        {"frame ID 0", header(0, 1200, 1, 2, 72, 1, 72)},
        {"codec 0", header(1, 1200, 1, 2, 72, 0, 72)},
        {"codec 4", header(1, 1200, 1, 2, 72, 4, 72)},
        {"payload longer than length", header(1, 1200, 1, 2, 72, 1, 73)},
        {"payload shorter than length", header(1, 1200, 1, 2, 72, 1, 71)},
        {"shorter than a header", ZVBytes(23, 0)},
        {"another packet type", good, 33},
    };
    ZVMediaReceiver receiver;
    for (const auto& c : cases) {
        EXPECT_EQ(receiver.receiveFragment(datagram(c.payload, c.type)), std::nullopt) << c.what;
        EXPECT_EQ(receiver.counters(), ZVMediaReceiverCounters{}) << c.what;
    }
    EXPECT_FALSE(receiver.keyFrameRequestPending());
    // The largest frame is allowed.
    EXPECT_TRUE(parseVideoFragmentHeader(header(1, kVideoFrameMaximumBytes, 7436, 7437, 8388608 - 7436 * 1128, 3,
                                                8388608 - 7436 * 1128)));
}

TEST(MediaReceiver, ReassemblesShuffledFragmentsIntoWholeFrames) {
    ZVMediaReceiver receiver;
    std::mt19937 random(5);
    uint64_t fragments = 0;
    for (uint32_t id = 1; id <= 40; ++id) {
        auto frame = makeFrame(id, 1 + random() % 60000, id % 10 == 1);
        auto parts = fragmentsOf(frame);
        fragments += parts.size() + 1;
        std::shuffle(parts.begin(), parts.end(), random);
        parts.insert(parts.begin() + random() % parts.size(), parts[random() % parts.size()]);  // a duplicate
        std::vector<ZVEncodedFrame> out;
        for (size_t i = 0; i < parts.size(); ++i) {
            auto got = receiver.receiveFragment(datagram(parts[i]));
            if (got) out.push_back(*got);
        }
        ASSERT_EQ(out.size(), 1u) << id;
        EXPECT_EQ(out[0], frame) << id;
    }
    auto counters = receiver.counters();
    EXPECT_EQ(counters.framesComplete, 40u);
    EXPECT_EQ(counters.fragmentsReceived, fragments);
    EXPECT_EQ(counters.fragmentsLost, 0u);
    EXPECT_EQ(counters.framesLost, 0u);

    // Reverse order: the frame comes out once, with the last missing fragment.
    auto frame = makeFrame(41, 5000, false);
    auto parts = fragmentsOf(frame);
    std::reverse(parts.begin(), parts.end());
    for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(receiver.receiveFragment(datagram(parts[i])), std::nullopt);
    EXPECT_EQ(receiver.receiveFragment(datagram(parts.back())), frame);
    EXPECT_EQ(receiver.receiveFragment(datagram(parts.back())), std::nullopt);  // a late duplicate
}

// A stream of either codec goes on after a loss: the next whole frame comes up marked as
// following the loss, a keyframe is asked for once per loss, and what follows is plain again.
TEST(MediaReceiver, AStreamGoesOnAfterALossAndAsksForAKeyframe) {
  for (auto codec : {ZVVideoCodec::h264, ZVVideoCodec::hevc}) {
    SCOPED_TRACE(int(codec));
    auto makeFrame = [codec](uint32_t id, size_t size, bool key) { return ::makeFrame(id, size, key, codec); };
    ZVMediaReceiver receiver;
    // A new receiver still starts from a keyframe.
    EXPECT_TRUE(feed(receiver, fragmentsOf(makeFrame(9, 3000, false))).empty());
    EXPECT_TRUE(receiver.takeKeyFrameRequest());
    EXPECT_EQ(feed(receiver, fragmentsOf(makeFrame(10, 3000, true))).size(), 1u);

    struct Step {
        const char* name;
        std::vector<ZVBytes> fragments;
        std::vector<std::pair<uint32_t, bool>> out;  // frame ID, marked as following a loss
        bool request;
    };
    auto twelve = makeFrame(12, 3000, false);
    auto fifteen = fragmentsOf(makeFrame(15, 3000, false));
    auto sixteen = fragmentsOf(makeFrame(16, 500, false));
    Step steps[] = {
        {"11 never came", fragmentsOf(twelve), {{12, true}}, true},
        {"the next one is plain", fragmentsOf(makeFrame(13, 3000, false)), {{13, false}}, false},
        {"14 lost, 15 cut short", {fifteen[0], fifteen[2]}, {}, true},
        {"one fragment completes after the overtaken one", sixteen, {{16, true}}, true},
        {"the late rest of 15 gives nothing", {fifteen[1]}, {}, false},
        {"17 lost, then a keyframe: no request, no mark", fragmentsOf(makeFrame(18, 3000, true)), {{18, false}}, false},
        {"then plain again", fragmentsOf(makeFrame(19, 3000, false)), {{19, false}}, false},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<std::pair<uint32_t, bool>> out;
        bool requested = false;
        for (const auto& fragment : step.fragments) {
            if (auto frame = receiver.receiveFragment(datagram(fragment))) out.emplace_back(frame->id, frame->afterLoss);
            requested = receiver.takeKeyFrameRequest() || requested;
        }
        EXPECT_EQ(out, step.out);
        EXPECT_EQ(requested, step.request);
        EXPECT_FALSE(receiver.waitingForKeyFrame());
    }
    // The frame handed up is the one sent, but for its mark.
    ZVMediaReceiver fresh;
    feed(fresh, fragmentsOf(makeFrame(1, 100, true)));
    auto out = feed(fresh, fragmentsOf(twelve));
    ASSERT_EQ(out.size(), 1u);
    twelve.afterLoss = true;
    EXPECT_EQ(out[0], twelve);
  }
}

// An access unit of the given NAL units (type, size with its header byte), each behind a
// four-byte start code; the bytes of each unit are its own and never zero.
ZVBytes accessUnit(const std::vector<std::pair<uint8_t, size_t>>& units) {
    ZVBytes out;
    for (size_t u = 0; u < units.size(); ++u) {
        out.insert(out.end(), {0, 0, 0, 1, units[u].first});
        for (size_t k = 1; k < units[u].second; ++k) out.push_back(uint8_t(1 + (u * 37 + k) % 250));
    }
    return out;
}

// What arrived of an H.264 frame that lost fragments is handed up, once a newer frame begins, as
// its NAL units that arrived whole; the frame that follows is then not marked, since the decoder
// learns of the loss from the incomplete one. A loss that leaves no slice, takes a keyframe's
// parameter sets, or hits an HEVC frame (one slice each), loses the frame whole.
TEST(MediaReceiver, AnH264FrameThatLostFragmentsHandsUpItsWholeNalUnits) {
    // A parameter-free frame of an SEI and three slices: units at bytes [0, 104), [104, 1608),
    // [1608, 3112) and [3112, 4116); fragments at [0, 1128), [1128, 2256), [2256, 3384) and
    // [3384, 4116).
    const std::vector<std::pair<uint8_t, size_t>> slices = {{6, 100}, {1, 1500}, {1, 1500}, {1, 1000}};
    ASSERT_EQ(accessUnit(slices).size(), 4116u);
    // A keyframe led by its parameter sets: units at [0, 24), [24, 36), [36, 1540), [1540, 3044)
    // and [3044, 4048).
    const std::vector<std::pair<uint8_t, size_t>> idr = {{7, 20}, {8, 8}, {5, 1500}, {5, 1500}, {5, 1000}};
    ASSERT_EQ(accessUnit(idr).size(), 4048u);
    struct Case {
        const char* name;
        ZVVideoCodec codec;
        bool keyFrame;
        const std::vector<std::pair<uint8_t, size_t>>& units;
        std::set<int> lost;      // fragments of frame 2
        std::vector<int> kept;   // its units handed up; none: the frame is lost
    };
    const Case cases[] = {
        {"first fragment", ZVVideoCodec::h264, false, slices, {0}, {2, 3}},
        {"a middle fragment", ZVVideoCodec::h264, false, slices, {1}, {0, 3}},
        {"the last fragment", ZVVideoCodec::h264, false, slices, {3}, {0, 1, 2}},
        {"two, in the middle", ZVVideoCodec::h264, false, slices, {1, 2}, {}},  // the SEI alone is no picture
        {"a keyframe's middle fragment", ZVVideoCodec::h264, true, idr, {1}, {0, 1, 4}},
        {"a keyframe's parameter sets", ZVVideoCodec::h264, true, idr, {0}, {}},
        {"a keyframe without parameter sets", ZVVideoCodec::h264, true, slices, {1}, {}},
        {"fragments of an HEVC frame", ZVVideoCodec::hevc, false, slices, {1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZVBytes whole = accessUnit(c.units);
        for (bool taken : {true, false}) {
            SCOPED_TRACE(taken ? "taken" : "not taken");
            ZVMediaReceiver receiver;
            feed(receiver, fragmentsOf(makeFrame(1, 3000, true, c.codec)));
            ZVEncodedFrame two{2, c.codec, 333334, c.keyFrame, whole};
            auto parts = fragmentsOf(two);
            for (int index = 0; index < int(parts.size()); ++index) {
                if (!c.lost.contains(index)) {
                    EXPECT_EQ(receiver.receiveFragment(datagram(parts[size_t(index)])), std::nullopt);
                }
            }
            EXPECT_EQ(receiver.takeIncompleteFrame(), std::nullopt);
            // The first fragment of frame 3 overtakes it; the keyframe request is raised all the same.
            auto three = fragmentsOf(makeFrame(3, 3000, false, c.codec));
            EXPECT_EQ(receiver.receiveFragment(datagram(three[0])), std::nullopt);
            EXPECT_TRUE(receiver.takeKeyFrameRequest());
            auto incomplete = taken ? receiver.takeIncompleteFrame() : std::nullopt;
            const bool handedUp = taken && !c.kept.empty();
            if (handedUp) {
                // Its units' bytes are those that were sent.
                ZVBytes expectedBytes;
                for (int u : c.kept) {
                    size_t begin = 0;
                    for (int v = 0; v < u; ++v) begin += 4 + c.units[size_t(v)].second;
                    expectedBytes.insert(expectedBytes.end(), whole.begin() + long(begin),
                                         whole.begin() + long(begin + 4 + c.units[size_t(u)].second));
                }
                EXPECT_EQ(incomplete, (ZVEncodedFrame{2, c.codec, 333334, c.keyFrame, expectedBytes, true, true}));
            } else {
                EXPECT_EQ(incomplete, std::nullopt);
            }
            // Frame 3 is marked as following a loss unless the loss went up with frame 2.
            auto out = feed(receiver, {three[1], three[2]});
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].afterLoss, !handedUp);
            // The late rest of frame 2 gives nothing.
            for (int index : c.lost) EXPECT_EQ(receiver.receiveFragment(datagram(parts[size_t(index)])), std::nullopt);
            EXPECT_EQ(receiver.takeIncompleteFrame(), std::nullopt);
            EXPECT_EQ(receiver.counters().framesLost, 1u);
        }
    }
    // Frame 2 cut short, frame 3 lost whole: frame 4 still follows a loss.
    ZVMediaReceiver receiver;
    feed(receiver, fragmentsOf(makeFrame(1, 3000, true)));
    auto parts = fragmentsOf(ZVEncodedFrame{2, ZVVideoCodec::h264, 333334, false, accessUnit(slices)});
    feed(receiver, {parts[0], parts[2], parts[3]});
    auto four = fragmentsOf(makeFrame(4, 3000, false));
    EXPECT_EQ(receiver.receiveFragment(datagram(four[0])), std::nullopt);
    ASSERT_TRUE(receiver.takeIncompleteFrame());
    auto out = feed(receiver, {four[1], four[2]});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].afterLoss);
}

// The first keyframe of an H.264 stream cut short starts the stream from what arrived of it,
// when its parameter sets did; the request for a whole keyframe is raised either way. Without
// them the receiver goes on waiting.
TEST(MediaReceiver, AFirstKeyframeCutShortStartsTheStreamWhenItsParameterSetsArrived) {
    const ZVBytes idr = accessUnit({{7, 20}, {8, 8}, {5, 1500}, {5, 1500}, {5, 1000}});
    struct Case {
        const char* name;
        int lost;  // fragment of the keyframe
        bool started;
    };
    const Case cases[] = {
        {"a slice lost", 2, true},
        {"the parameter sets lost", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVMediaReceiver receiver;
        auto parts = fragmentsOf(ZVEncodedFrame{1, ZVVideoCodec::h264, 0, true, idr});
        for (int index = 0; index < int(parts.size()); ++index) {
            if (index != c.lost) {
                EXPECT_EQ(receiver.receiveFragment(datagram(parts[size_t(index)])), std::nullopt);
            }
        }
        auto two = fragmentsOf(makeFrame(2, 3000, false));
        EXPECT_EQ(receiver.receiveFragment(datagram(two[0])), std::nullopt);
        EXPECT_TRUE(receiver.takeKeyFrameRequest());
        auto incomplete = receiver.takeIncompleteFrame();
        EXPECT_EQ(incomplete.has_value(), c.started);
        if (incomplete) {
            EXPECT_TRUE(incomplete->keyFrame && incomplete->incomplete && incomplete->afterLoss);
        }
        EXPECT_EQ(receiver.waitingForKeyFrame(), !c.started);
        auto out = feed(receiver, {two[1], two[2]});
        EXPECT_EQ(out.size(), c.started ? 1u : 0u);
        if (!out.empty()) {
            EXPECT_FALSE(out[0].afterLoss);
        }
        // A later loss is concealed from the pictures the stream has, or waited out.
        feed(receiver, {fragmentsOf(makeFrame(3, 3000, false))[0]});
        auto five = fragmentsOf(makeFrame(5, 3000, false));
        out = feed(receiver, five);
        EXPECT_EQ(out.size(), c.started ? 1u : 0u);
        if (!out.empty()) {
            EXPECT_TRUE(out[0].afterLoss);
        }
    }
}

// A refused frame restarts an H.264 stream at once (its decoder recovers by itself) and an HEVC
// stream only at a keyframe.
TEST(MediaReceiver, ARefusedFrameWaitsForAKeyframeOnlyForHevc) {
    for (auto codec : {ZVVideoCodec::h264, ZVVideoCodec::hevc}) {
        SCOPED_TRACE(int(codec));
        ZVMediaReceiver receiver;
        feed(receiver, fragmentsOf(makeFrame(1, 3000, true, codec)));
        receiver.frameRefused(codec);
        EXPECT_EQ(receiver.waitingForKeyFrame(), codec == ZVVideoCodec::hevc);
        EXPECT_EQ(feed(receiver, fragmentsOf(makeFrame(2, 3000, false, codec))).size(),
                  codec == ZVVideoCodec::h264 ? 1u : 0u);
    }
}

// Waiting for a keyframe (a new receiver, or one whose HEVC frame the decoder refused), the
// receiver drops every other frame and asks once per frame; the keyframe's first fragment to
// arrive, whichever it is, ends the wait and the request.
TEST(MediaReceiver, AWaitForAKeyframeAsksOncePerFrameAndEndsWithItsFirstFragment) {
    ZVMediaReceiver receiver;
    auto makeFrame = [](uint32_t id, size_t size, bool key) { return ::makeFrame(id, size, key, ZVVideoCodec::hevc); };
    // A new receiver wants a keyframe first.
    EXPECT_TRUE(feed(receiver, fragmentsOf(makeFrame(9, 3000, false))).empty());
    EXPECT_TRUE(receiver.takeKeyFrameRequest());
    EXPECT_EQ(feed(receiver, fragmentsOf(makeFrame(10, 3000, true))).size(), 1u);
    EXPECT_FALSE(receiver.waitingForKeyFrame());

    // Frame 9 again after 10 completed gives nothing.
    EXPECT_TRUE(feed(receiver, fragmentsOf(makeFrame(9, 3000, true))).empty());

    // The decoder refused frame 11: 12 (not a keyframe) is dropped and asks once.
    EXPECT_EQ(feed(receiver, fragmentsOf(makeFrame(11, 3000, false))).size(), 1u);
    receiver.frameRefused(ZVVideoCodec::hevc);
    EXPECT_TRUE(receiver.waitingForKeyFrame());
    auto twelve = fragmentsOf(makeFrame(12, 3000, false));
    EXPECT_EQ(receiver.receiveFragment(datagram(twelve[0])), std::nullopt);
    EXPECT_TRUE(receiver.takeKeyFrameRequest());
    EXPECT_EQ(receiver.receiveFragment(datagram(twelve[1])), std::nullopt);
    EXPECT_FALSE(receiver.keyFrameRequestPending());
    // The next non-keyframe asks again, once.
    auto fourteen = fragmentsOf(makeFrame(14, 3000, false));
    feed(receiver, fourteen);
    EXPECT_TRUE(receiver.takeKeyFrameRequest());
    feed(receiver, fourteen);
    EXPECT_FALSE(receiver.keyFrameRequestPending());

    // A request left pending is cleared by the first fragment of the keyframe, whichever it is.
    feed(receiver, fragmentsOf(makeFrame(15, 3000, false)));
    EXPECT_TRUE(receiver.keyFrameRequestPending());
    auto sixteen = makeFrame(16, 3000, true);
    auto parts = fragmentsOf(sixteen);
    EXPECT_EQ(receiver.receiveFragment(datagram(parts[2])), std::nullopt);
    EXPECT_FALSE(receiver.keyFrameRequestPending());
    EXPECT_FALSE(receiver.waitingForKeyFrame());
    EXPECT_EQ(receiver.receiveFragment(datagram(parts[0])), std::nullopt);
    EXPECT_EQ(receiver.receiveFragment(datagram(parts[1])), sixteen);

    // A frame overtaken while incomplete is a loss, and the stream goes on from the next one.
    auto seventeen = fragmentsOf(makeFrame(17, 3000, false));
    receiver.receiveFragment(datagram(seventeen[0]));
    auto out = feed(receiver, fragmentsOf(makeFrame(18, 3000, false)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].afterLoss);
    EXPECT_FALSE(receiver.waitingForKeyFrame());
    EXPECT_TRUE(receiver.takeKeyFrameRequest());
    // Its own late fragments are older now and give nothing.
    EXPECT_TRUE(feed(receiver, seventeen).empty());
}

TEST(MediaReceiver, FragmentsMustAgreeWithTheFrameInProgress) {
    ZVMediaReceiver receiver;
    auto frame = makeFrame(1, 3000, true);
    auto parts = fragmentsOf(frame);
    receiver.receiveFragment(datagram(parts[0]));
    auto other = frame;
    other.timestamp100ns += 1;
    EXPECT_EQ(receiver.receiveFragment(datagram(fragmentsOf(other)[1])), std::nullopt);
    other = frame;
    other.codec = ZVVideoCodec::av1;
    EXPECT_EQ(receiver.receiveFragment(datagram(fragmentsOf(other)[1])), std::nullopt);
    EXPECT_EQ(receiver.receiveFragment(datagram(parts[2])), std::nullopt);
    EXPECT_EQ(receiver.receiveFragment(datagram(parts[1])), frame);
}

TEST(MediaReceiver, DiscardUntilKeyFrameKeepsAKeyframeInProgress) {
    ZVMediaReceiver receiver;
    auto key = makeFrame(1, 3000, true);
    auto keyParts = fragmentsOf(key);
    receiver.receiveFragment(datagram(keyParts[0]));
    receiver.discardUntilKeyFrame();
    EXPECT_FALSE(receiver.waitingForKeyFrame());
    receiver.receiveFragment(datagram(keyParts[1]));
    EXPECT_EQ(receiver.receiveFragment(datagram(keyParts[2])), key);

    auto delta = fragmentsOf(makeFrame(2, 3000, false));
    receiver.receiveFragment(datagram(delta[0]));
    receiver.discardUntilKeyFrame();
    EXPECT_TRUE(receiver.waitingForKeyFrame());
    EXPECT_FALSE(receiver.keyFrameRequestPending());
    EXPECT_TRUE(feed(receiver, delta).empty());  // its other fragments restart nothing
    EXPECT_TRUE(feed(receiver, fragmentsOf(makeFrame(3, 3000, false))).empty());
    EXPECT_EQ(feed(receiver, fragmentsOf(makeFrame(4, 3000, true))).size(), 1u);
}

TEST(MediaReceiver, LossAccounting) {
    // Reference frame 100: 5 fragments, 3 seen; then a fragment of frame 103 with count 4.
    ZVMediaReceiver receiver;
    auto hundred = fragmentsOf(makeFrame(100, 5000, true));
    ASSERT_EQ(hundred.size(), 5u);
    for (int i : {0, 2, 4}) receiver.receiveFragment(datagram(hundred[i]));
    auto hundredThree = fragmentsOf(makeFrame(103, 4000, true));
    ASSERT_EQ(hundredThree.size(), 4u);
    receiver.receiveFragment(datagram(hundredThree[0]));
    auto c = receiver.counters();
    EXPECT_EQ(c.fragmentsLost, 10u);  // 2 + 4 x 2
    EXPECT_EQ(c.framesLost, 3u);      // 2 + 1
    EXPECT_EQ(c.fragmentsReceived, 4u);
    EXPECT_EQ(c.videoBytes, 1128u * 2 + 488 + 1128);
    EXPECT_EQ(c.framesComplete, 0u);

    // A late fragment of an earlier frame: no loss, the reference stays.
    receiver.receiveFragment(datagram(hundred[1]));
    EXPECT_EQ(receiver.counters().fragmentsLost, 10u);
    // 103 completes; 104 (one fragment) follows and completes: nothing was lost.
    for (size_t i = 1; i < 4; ++i) receiver.receiveFragment(datagram(hundredThree[i]));
    receiver.receiveFragment(datagram(fragmentsOf(makeFrame(104, 1000, false))[0]));
    c = receiver.counters();
    EXPECT_EQ(c.fragmentsLost, 10u);
    EXPECT_EQ(c.framesLost, 3u);
    EXPECT_EQ(c.framesComplete, 2u);
    // A jump of more than 1001 frames is not judged.
    receiver.receiveFragment(datagram(fragmentsOf(makeFrame(104 + 1002, 1000, true))[0]));
    EXPECT_EQ(receiver.counters().framesLost, 3u);
    // A jump of exactly 1001 is: 1000 skipped frames (the reference itself was delivered).
    receiver.receiveFragment(datagram(fragmentsOf(makeFrame(104 + 1002 + 1001, 1000, true))[0]));
    c = receiver.counters();
    EXPECT_EQ(c.framesLost, 3u + 1000);
    EXPECT_EQ(c.fragmentsLost, 10u + 1000);
}

TEST(MediaReceiver, FrameIDsWrapInTheLossAccounting) {
    ZVMediaReceiver receiver;
    auto last = makeFrame(0xFFFFFFFF, 1000, true);
    EXPECT_EQ(feed(receiver, fragmentsOf(last)).size(), 1u);
    auto next = makeFrame(1, 1000, false);  // the host skips 0
    receiver.receiveFragment(datagram(fragmentsOf(next)[0]));
    auto c = receiver.counters();
    EXPECT_EQ(c.framesLost, 1u);  // frame ID 0 counts as skipped by the estimate
    EXPECT_EQ(c.fragmentsLost, 1u);
}

// The host's cutting and the controller's reassembly across a link that loses and reorders:
// every frame handed up is whole and equal to what was sent, frames come up in ID order, and
// after a loss the stream goes on with a marked frame, whichever the codec.
TEST(MediaReceiver, OnlyWholeFramesCrossALossyLink) {
  for (auto codec : {ZVVideoCodec::h264, ZVVideoCodec::hevc}) {
    SCOPED_TRACE(int(codec));
    LossyLink link({0.02, 0.02, 0.3, 11});
    ZVMediaReceiver receiver;
    std::map<uint32_t, ZVEncodedFrame> sent;
    std::vector<ZVEncodedFrame> received;
    int requests = 0;
    link.setReceiverB([&](uint8_t type, ZVBytes payload) {
        if (auto frame = receiver.receiveFragment(datagram(std::move(payload), type))) received.push_back(*frame);
        if (receiver.takeKeyFrameRequest()) ++requests;
    });
    std::mt19937 random(3);
    ZVBytes buffer;
    for (uint32_t id = 1; id <= 300; ++id) {
        auto frame = makeFrame(id, 1 + random() % 20000, id % 30 == 1, codec);
        for (uint32_t i = 0; i < videoFragmentCount(frame.bytes.size()); ++i) {
            writeVideoFragment(frame, uint16_t(i), buffer);
            link.endA().sendApplicationDatagram(kVideoFragmentType, buffer);
        }
        sent[id] = std::move(frame);
        if (id % 3 == 0) link.deliverQueued();
    }
    link.deliverUntilQuiet();

    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received.front().keyFrame);
    EXPECT_GT(requests, 0);
    uint32_t previous = 0;
    size_t marked = 0;
    for (const auto& frame : received) {
        auto expected = sent[frame.id];
        expected.afterLoss = frame.afterLoss;
        EXPECT_EQ(frame, expected);
        EXPECT_GT(frame.id, previous);
        bool resumed = previous != 0 && frame.id != previous + 1;
        // A keyframe heals, so it is never marked; otherwise exactly a frame after a gap is.
        EXPECT_EQ(frame.afterLoss, resumed && !frame.keyFrame) << frame.id;
        marked += frame.afterLoss;
        previous = frame.id;
    }
    EXPECT_GT(marked, 0u);
    auto c = receiver.counters();
    EXPECT_EQ(c.framesComplete, received.size());
    EXPECT_GT(c.framesLost, 0u);
  }
}
