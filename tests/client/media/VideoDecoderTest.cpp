// The controller's decoder over libavcodec with clips encoded in the test: sessions made and
// parameter sets adopted by the platform's rule, pictures and scopes handed to the presenter in
// order, failures latched for a key-frame request, and the queue's limits as the receive path
// sees them.
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "peerlink/ZVNALUnits.h"
#include "client/media/ZVVideoDecoder.h"
#include "peerlink/ZVMediaReceiver.h"
#include "peerlink/ZVVideoFragment.h"
#include "support/FakeClock.h"
#include "support/TestVideoClip.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;

class RecordingSink : public ZVVideoFrameSink {
public:
    struct Submitted {
        int width;
        int height;
        int64_t timestamp;
        std::optional<ZVVideoFrameScope> scope;
        std::shared_ptr<const platform::VideoImage> image;
    };
    void submit(std::shared_ptr<const platform::VideoImage> image, int64_t timestamp,
                std::optional<ZVVideoFrameScope> scope) override {
        std::lock_guard<std::mutex> guard(lock);
        submitted.push_back({image->width(), image->height(), timestamp, std::move(scope), image});
        changed.notify_all();
    }
    void setCompatibilityRenderer(bool enabled) override { calls.push_back(enabled ? "compatibility on" : "compatibility off"); }
    void setMetalRenderer(bool enabled) override { calls.push_back(enabled ? "metal on" : "metal off"); }
    void reset() override { calls.push_back("reset"); }
    ZVVideoPresenterCounters counters() const override { return {7, 1, true, 3, 4}; }
    bool hasPendingFrame() const override { return pending; }

    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 20s, [&] { return submitted.size() >= count; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Submitted> submitted;
    std::vector<std::string> calls;  // decode queue only
    bool pending = false;
};

// Unless a test gives a clock, the decoder's clock stands still: a test enqueues whole streams at
// once, and on a busy machine the real clock would age the queue's front past its limit and flush
// frames the test expects to see.
struct Harness {
    explicit Harness(ZVVideoDecoder::Clock clock = nullptr)
        : sink(std::make_shared<RecordingSink>()),
          decoder(ZVVideoDecoder::create(sink, true, queue,
                                         clock ? std::move(clock) : [] { return uint64_t(1'000'000'000); })) {
        decoder->onSessionCreated = [this](ZVVideoCodec codec, bool hardware) { sessions.emplace_back(codec, hardware); };
        decoder->onFrameDecoded = [this](int width, int height) { decodedSizes.emplace_back(width, height); };
    }
    ~Harness() { decoder->shutdown(); }
    void settle() { queue->sync([] {}); }

    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::serial("test-decode");
    std::shared_ptr<RecordingSink> sink;
    std::shared_ptr<ZVVideoDecoder> decoder;
    std::vector<std::pair<ZVVideoCodec, bool>> sessions;
    std::vector<std::pair<int, int>> decodedSizes;
};

std::vector<ZVEncodedFrame> encode(ZVVideoCodec codec, int width, int height, int scene, int count,
                                   std::set<int> keyFrames = {0}, const std::string& extra = "") {
    auto encoder = testing::TestVideoEncoder::create(codec, width, height, 4'000'000, extra);
    EXPECT_TRUE(encoder);
    std::vector<ZVEncodedFrame> frames;
    for (int index = 0; index < count && encoder; ++index) {
        auto frame = encoder->encode(*testing::makeTestPicture(width, height, scene, index), keyFrames.contains(index));
        EXPECT_TRUE(frame);
        if (frame) frames.push_back(std::move(*frame));
    }
    return frames;
}

class VideoDecoderCodecs : public ::testing::TestWithParam<ZVVideoCodec> {};

TEST_P(VideoDecoderCodecs, DecodesAClipInOrderWithItsScopes) {
    // Key frames repeat their (identical) parameter sets: neither a new session nor an adoption.
    auto frames = encode(GetParam(), 320, 180, 1, 12, {0, 4, 8});
    Harness h;
    for (size_t index = 0; index < frames.size(); ++index) {
        EXPECT_FALSE(h.decoder->enqueue(frames[index], ZVVideoFrameScope{"req", uint32_t(index)}));
    }
    ASSERT_TRUE(h.sink->waitFor(frames.size()));
    h.settle();
    auto statistics = h.decoder->statistics();
    EXPECT_EQ(statistics.decodedFrames, frames.size());
    EXPECT_EQ(statistics.sessionsCreated, 1u);
    EXPECT_EQ(statistics.parameterSetsAdopted, 0u);
    EXPECT_EQ(statistics.decodeFailures, 0u);
    EXPECT_FALSE(statistics.hardwareAccelerated);
    EXPECT_GT(statistics.decodeLatencyMs, 0);
    // The presenter's counters complete the statistics.
    EXPECT_EQ(statistics.presentedFrames, 7u);
    EXPECT_TRUE(statistics.usesCompatibilityRenderer);
    for (size_t index = 0; index < frames.size(); ++index) {
        const auto& submitted = h.sink->submitted[index];
        EXPECT_EQ(submitted.width, 320);
        EXPECT_EQ(submitted.height, 180);
        EXPECT_EQ(submitted.scope, (ZVVideoFrameScope{"req", uint32_t(index)}));
        EXPECT_EQ(submitted.timestamp, int64_t(frames[index].timestamp100ns));
    }
    EXPECT_EQ(h.sessions, (std::vector<std::pair<ZVVideoCodec, bool>>{{GetParam(), false}}));
    EXPECT_EQ(h.decodedSizes.size(), frames.size());
    // No hardware decoder: the compatibility path, chosen once.
    EXPECT_EQ(h.sink->calls, (std::vector<std::string>{"compatibility on", "metal off"}));
    EXPECT_FALSE(h.decoder->takeDecodeFailurePending());
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoderCodecs, ::testing::Values(ZVVideoCodec::h264, ZVVideoCodec::hevc),
                         [](const auto& info) { return info.param == ZVVideoCodec::h264 ? "H264" : "HEVC"; });

TEST(VideoDecoder, NewParameterSetsAreAdoptedOnlyForTheSameCodecAndSize) {
    struct Case {
        const char* name;
        ZVVideoCodec firstCodec;
        int firstWidth;
        ZVVideoCodec secondCodec;
        int secondWidth;
        uint64_t sessions;
        uint64_t adopted;
    };
    const Case cases[] = {
        {"same codec and size", ZVVideoCodec::h264, 320, ZVVideoCodec::h264, 320, 1, 1},
        {"same codec, new size", ZVVideoCodec::h264, 320, ZVVideoCodec::h264, 640, 2, 0},
        {"HEVC, same size", ZVVideoCodec::hevc, 320, ZVVideoCodec::hevc, 320, 1, 1},
        {"HEVC, new size", ZVVideoCodec::hevc, 320, ZVVideoCodec::hevc, 480, 2, 0},
        {"codec change", ZVVideoCodec::h264, 320, ZVVideoCodec::hevc, 320, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = encode(c.firstCodec, c.firstWidth, 180, 1, 3);
        // More reference pictures change the sequence parameter set, not the picture size.
        auto encoder = testing::TestVideoEncoder::create(c.secondCodec, c.secondWidth, 180, 4'000'000, "ref=3");
        ASSERT_TRUE(encoder);
        auto second = encoder->encode(*testing::makeTestPicture(c.secondWidth, 180, 2, 0), true);
        ASSERT_TRUE(second);
        Harness h;
        for (const auto& frame : first) h.decoder->enqueue(frame, std::nullopt);
        h.decoder->enqueue(*second, std::nullopt);
        ASSERT_TRUE(h.sink->waitFor(first.size() + 1));
        h.settle();
        auto statistics = h.decoder->statistics();
        EXPECT_EQ(statistics.sessionsCreated, c.sessions);
        EXPECT_EQ(statistics.parameterSetsAdopted, c.adopted);
        EXPECT_EQ(h.sink->submitted.back().width, c.secondWidth);
    }
}

TEST(VideoDecoder, FramesThatCannotDecodeCountNothingOrLatchAFailure) {
    auto frames = encode(ZVVideoCodec::hevc, 320, 180, 1, 4);
    Harness h;
    // An HEVC key frame whose PPS was never seen: nothing decodes and nothing is counted.
    ZVEncodedFrame withoutPPS = frames[0];
    withoutPPS.bytes.clear();
    for (auto unit : splitNALUnits(frames[0].bytes)) {
        if (nalUnitType(ZVVideoCodec::hevc, unit) == 34) continue;
        withoutPPS.bytes.insert(withoutPPS.bytes.end(), {0, 0, 0, 1});
        withoutPPS.bytes.insert(withoutPPS.bytes.end(), unit.begin(), unit.end());
    }
    // Frames of a codec the platform cannot decode, and bytes without a single NAL unit.
    ZVEncodedFrame av1 = frames[0];
    av1.codec = ZVVideoCodec::av1;
    ZVEncodedFrame noUnits = frames[1];
    noUnits.bytes = {1, 2, 3, 4, 5, 6};
    for (const auto* frame : {&withoutPPS, &av1, &noUnits}) EXPECT_FALSE(h.decoder->enqueue(*frame, std::nullopt));
    h.settle();
    auto statistics = h.decoder->statistics();
    EXPECT_EQ(statistics.sessionsCreated, 0u);
    EXPECT_EQ(statistics.decodedFrames, 0u);
    EXPECT_EQ(statistics.decodeFailures, 0u);

    // A P frame cut short fails to decode: a failure, latched for the receive path, and the
    // session ends; the next frame makes a new one from the parameter sets kept.
    h.decoder->enqueue(frames[0], std::nullopt);
    ZVEncodedFrame damaged = frames[1];
    damaged.bytes.resize(damaged.bytes.size() / 2);
    h.decoder->enqueue(damaged, std::nullopt);
    h.settle();
    statistics = h.decoder->statistics();
    EXPECT_EQ(statistics.decodedFrames, 1u);
    EXPECT_EQ(statistics.decodeFailures, 1u);
    EXPECT_NE(statistics.lastDecodeStatus, 0);
    EXPECT_TRUE(h.decoder->takeDecodeFailurePending());
    EXPECT_FALSE(h.decoder->takeDecodeFailurePending());
    EXPECT_EQ(statistics.sessionsCreated, 1u);
    h.decoder->enqueue(frames[0], std::nullopt);
    h.settle();
    statistics = h.decoder->statistics();
    EXPECT_EQ(statistics.sessionsCreated, 2u);
    EXPECT_EQ(statistics.decodedFrames, 2u);
}

// Mean absolute difference of two pictures' luma.
double lumaDifference(const platform::VideoImage& a, const platform::VideoImage& b) {
    long difference = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            difference += std::abs(int(a.plane(0)[y * a.pitch(0) + x]) - int(b.plane(0)[y * b.pitch(0) + x]));
        }
    }
    return double(difference) / (a.width() * a.height());
}

// A stream with the host's kind of intra refresh (a wave every 10 frames) that loses one frame.
// H.264: what follows is decoded and shown, and counted as damaged until the second wave after
// the loss starts (the first one has then swept the whole picture) or a keyframe comes; where the
// lost frame was a keyframe, what follows is built on grey and withheld as HEVC's is. HEVC
// (its decoder shows grey for a missing reference, and it marks no wave): what follows is decoded
// but not shown until a keyframe, or until two of the host's refresh periods of frames after the
// loss; while that period is not known, until two seconds after it. The HEVC clips here are
// stamped 10 frames a second, so that is 20 frames on either way. A host that falls behind and
// encodes 5 frames a second still refreshes over 10 of them: two seconds would be one period.
TEST(VideoDecoder, PicturesAfterALossAreShownDamagedOrWithheldUntilHealed) {
    struct Case {
        const char* name;
        ZVVideoCodec codec;
        std::set<int> keyFrames;
        int lost;
        uint64_t damaged, withheld;
        uint32_t refreshPeriodFrames = 0;  // as the host reports it; 0 for not reported
        uint64_t stamp100ns = 1'000'000;   // between HEVC frames
    };
    const Case cases[] = {
        {"healed by the refresh", ZVVideoCodec::h264, {0}, 5, 14, 0},  // frames 6 to 19: waves start at 10 and 20
        {"healed by a keyframe", ZVVideoCodec::h264, {0, 8}, 5, 2, 0},  // frames 6 and 7
        // The decoder's output order restarts with the lost keyframe; the pictures after it,
        // built on grey where it was, are withheld: frames 9 to 27, waves start at 18 and 28.
        {"keyframe lost, healed by the refresh", ZVVideoCodec::h264, {0, 8}, 8, 0, 19},
        {"HEVC, healed by the refresh", ZVVideoCodec::hevc, {0}, 5, 0, 20},  // frames 6 to 25
        {"HEVC, healed by a keyframe", ZVVideoCodec::hevc, {0, 8}, 5, 0, 2},  // frames 6 and 7
        {"HEVC, keyframe lost, healed by the refresh", ZVVideoCodec::hevc, {0, 8}, 8, 0, 20},  // frames 9 to 28
        {"HEVC, period reported", ZVVideoCodec::hevc, {0}, 5, 0, 20, 10},
        {"HEVC from a host that falls behind", ZVVideoCodec::hevc, {0}, 5, 0, 20, 10, 2'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool h264 = c.codec == ZVVideoCodec::h264;
        // The host's encoders' refresh (libx265's with the options that make it heal).
        auto frames = encode(c.codec, 320, 180, 1, 30, c.keyFrames,
                             h264 ? "keyint=10:intra-refresh=1"
                                  : "keyint=10:intra-refresh=1:constrained-intra=1:temporal-mvp=0:ctu=64");
        ASSERT_EQ(frames.size(), 30u);
        if (!h264) {
            for (size_t index = 0; index < frames.size(); ++index) frames[index].timestamp100ns = index * c.stamp100ns;
        }
        // A wave starts every 10 frames after the last keyframe.
        int lastKey = 0;
        for (int index = 1; index < 30 && h264; ++index) {
            if (c.keyFrames.contains(index)) lastKey = index;
            EXPECT_EQ(containsRecoveryPoint(ZVVideoCodec::h264, frames[index].bytes),
                      index != lastKey && (index - lastKey) % 10 == 0) << index;
        }
        Harness whole;
        for (const auto& frame : frames) EXPECT_FALSE(whole.decoder->enqueue(frame, std::nullopt));
        ASSERT_TRUE(whole.sink->waitFor(30));
        whole.settle();

        frames[size_t(c.lost) + 1].afterLoss = true;
        Harness h;
        h.decoder->setRefreshPeriodFrames(c.refreshPeriodFrames);
        for (size_t index = 0; index < frames.size(); ++index) {
            if (int(index) != c.lost) {
                EXPECT_FALSE(h.decoder->enqueue(frames[index], std::nullopt));
            }
            if (int(index) == c.lost + 1) {
                // The first picture after the loss: withheld or shown, as the statistics say.
                h.settle();
                EXPECT_EQ(h.decoder->withholdingUntilHealed(), c.withheld > 0);
            }
        }
        ASSERT_TRUE(h.sink->waitFor(29 - c.withheld));
        h.settle();
        EXPECT_FALSE(h.decoder->withholdingUntilHealed());
        auto statistics = h.decoder->statistics();
        EXPECT_EQ(statistics.decodedFrames, 29u);
        EXPECT_EQ(statistics.decodeFailures, 0u);
        EXPECT_EQ(statistics.damagedFrames, c.damaged);
        EXPECT_EQ(statistics.withheldFrames, c.withheld);
        ASSERT_EQ(h.sink->submitted.size(), 29 - c.withheld);
        if (c.withheld > 0) {
            // Every picture shown is the one sent: none is grey where a reference was missing.
            size_t next = 0;
            for (const auto& shown : h.sink->submitted) {
                while (next < whole.sink->submitted.size() && whole.sink->submitted[next].timestamp != shown.timestamp) ++next;
                ASSERT_LT(next, whole.sink->submitted.size()) << shown.timestamp;
                EXPECT_LT(lumaDifference(*shown.image, *whole.sink->submitted[next].image), 2.0) << shown.timestamp;
            }
        }
        // Healed: the last picture is the one a lossless stream gives.
        const auto& healed = *h.sink->submitted.back().image;
        const auto& expected = *whole.sink->submitted.back().image;
        ASSERT_EQ(h.sink->submitted.back().timestamp, whole.sink->submitted.back().timestamp);
        long difference = 0;
        for (int y = 0; y < healed.height(); ++y) {
            for (int x = 0; x < healed.width(); ++x) {
                difference += std::abs(int(healed.plane(0)[y * healed.pitch(0) + x]) -
                                       int(expected.plane(0)[y * expected.pitch(0) + x]));
            }
        }
        EXPECT_LT(double(difference) / (healed.width() * healed.height()), 1.0);
    }
}

// Detailed content scrolled 4 pixels further in each picture, as a scrolled page moves: every
// block changes, and a picture predicted from the wrong reference shows it everywhere.
std::shared_ptr<platform::VideoImage> scrolledPicture(int width, int height, int index) {
    auto picture = platform::VideoImage::allocate(platform::PixelFormat::i420, width, height, platform::ColorMatrix::bt601);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int u = x + index * 4;
            bool glyph = ((u / 6 + y / 11) % 7 < 3) && (y % 22) < 14 && ((u * 7 + y * 13) % 5) != 0;
            picture->mutablePlane(0)[y * picture->pitch(0) + x] = uint8_t(glyph ? 30 : 80 + (u / 3 + y / 2) % 140);
        }
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width / 2; ++x) {
                picture->mutablePlane(plane)[y * picture->pitch(plane) + x] = uint8_t(100 + ((x + index * 2) / 8 + plane * y / 8) % 56);
            }
        }
    }
    return picture;
}

// A frame of four slices loses one fragment on the way (its first, one in the middle, its last):
// the receiver hands up its whole slices, the decoder conceals the missing ones (one or two) and
// shows the picture, damaged, much closer to the frame sent than the picture before it (what
// skipping the frame would leave on screen), and the refresh or the next keyframe heals the
// stream. A later keyframe cut short is shown the same way when its parameter sets arrived. The
// stream's first one has no picture before it to conceal from: it and the pictures built on it
// are withheld until the keyframe after it heals the stream.
TEST(VideoDecoder, AFrameThatLostAFragmentIsShownConcealedAndHealed) {
    constexpr int kWidth = 640, kHeight = 360, kFrames = 40;
    auto encoder = testing::TestVideoEncoder::create(ZVVideoCodec::h264, kWidth, kHeight, 8'000'000,
                                                     "keyint=10:intra-refresh=1:threads=4:slices=4");
    ASSERT_TRUE(encoder);
    std::vector<ZVEncodedFrame> frames;
    for (int index = 0; index < kFrames; ++index) {
        auto frame = encoder->encode(*scrolledPicture(kWidth, kHeight, index), index == 0 || index == 14);
        ASSERT_TRUE(frame);
        frames.push_back(std::move(*frame));
    }
    Harness whole;
    for (const auto& frame : frames) EXPECT_FALSE(whole.decoder->enqueue(frame, std::nullopt));
    ASSERT_TRUE(whole.sink->waitFor(frames.size()));
    whole.settle();
    auto grey = platform::VideoImage::allocate(platform::PixelFormat::i420, kWidth, kHeight, platform::ColorMatrix::bt601);
    for (int y = 0; y < kHeight; ++y) std::fill_n(grey->mutablePlane(0) + y * grey->pitch(0), kWidth, uint8_t(128));

    struct Case {
        const char* name;
        int lost;          // the frame that loses a fragment
        uint64_t damaged;  // pictures counted damaged: up to the keyframe, or the second wave after the loss
        uint64_t withheld;
    };
    const Case cases[] = {
        {"a frame between keyframes", 4, 10, 0},  // 4 to 13: the keyframe at 14 heals
        {"the first keyframe", 0, 0, 14},         // 0 to 13
        {"a later keyframe", 14, 20, 0},          // 14 to 33: the wave that starts at 24 heals
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& sent = *whole.sink->submitted[size_t(c.lost)].image;
        const double skipped = lumaDifference(c.lost > 0 ? *whole.sink->submitted[size_t(c.lost) - 1].image : *grey, sent);
        const uint32_t count = videoFragmentCount(frames[size_t(c.lost)].bytes.size());
        ASSERT_GE(count, 4u) << "the frame should span several fragments";
        // A keyframe's first fragment holds its parameter sets: without them it is lost whole.
        for (uint32_t lost : {frames[size_t(c.lost)].keyFrame ? 1u : 0u, count / 2, count - 1}) {
            SCOPED_TRACE(lost);
            Harness h;
            ZVMediaReceiver receiver;
            ZVBytes fragment;
            for (size_t index = 0; index < frames.size(); ++index) {
                for (uint32_t f = 0; f < videoFragmentCount(frames[index].bytes.size()); ++f) {
                    if (int(index) == c.lost && f == lost) continue;
                    writeVideoFragment(frames[index], uint16_t(f), fragment);
                    ZVReceivedDatagram datagram;
                    datagram.type = kVideoFragmentType;
                    datagram.payload = fragment;
                    auto completed = receiver.receiveFragment(datagram);
                    if (auto incomplete = receiver.takeIncompleteFrame()) {
                        EXPECT_EQ(incomplete->id, frames[size_t(c.lost)].id);
                        EXPECT_FALSE(h.decoder->enqueue(std::move(*incomplete), std::nullopt));
                    }
                    if (completed) {
                        EXPECT_FALSE(h.decoder->enqueue(std::move(*completed), std::nullopt));
                    }
                }
            }
            ASSERT_TRUE(h.sink->waitFor(frames.size() - c.withheld));
            h.settle();
            auto statistics = h.decoder->statistics();
            EXPECT_EQ(statistics.decodeFailures, 0u);
            EXPECT_EQ(statistics.sessionsCreated, 1u);
            EXPECT_EQ(statistics.damagedFrames, c.damaged);
            EXPECT_EQ(statistics.withheldFrames, c.withheld);
            ASSERT_EQ(h.sink->submitted.size(), frames.size() - c.withheld);
            // Withheld pictures are the first ones here: the rest are shown in order.
            for (size_t shown = 0; shown < h.sink->submitted.size(); ++shown) {
                const size_t index = shown + c.withheld;
                EXPECT_EQ(h.sink->submitted[shown].timestamp, int64_t(frames[index].timestamp100ns)) << index;
            }
            if (c.withheld == 0) {
                const double concealed = lumaDifference(*h.sink->submitted[size_t(c.lost)].image, sent);
                EXPECT_LT(concealed, skipped / 2) << "skipped " << skipped;
            }
            EXPECT_LT(lumaDifference(*h.sink->submitted.back().image, *whole.sink->submitted.back().image), 1.0);
        }
    }
}

// A frame the decoder refuses is skipped; nothing built on it is shown: the next pictures come
// once the stream has recovered (by the refresh that starts after it), and from there on all.
TEST(VideoDecoder, ARefusedH264FrameShowsNothingUntilTheStreamRecovers) {
    auto frames = encode(ZVVideoCodec::h264, 320, 180, 1, 40, {0}, "keyint=10:intra-refresh=1");
    ASSERT_EQ(frames.size(), 40u);
    // Slices whose headers are all zero bits: no valid first macroblock, refused.
    ZVBytes refused;
    for (auto unit : splitNALUnits(frames[5].bytes)) {
        refused.insert(refused.end(), {0, 0, 0, 1});
        refused.insert(refused.end(), unit.begin(), unit.end());
        if (nalUnitType(ZVVideoCodec::h264, unit) == 1) std::fill(refused.end() - long(unit.size()) + 1, refused.end(), 0);
    }
    frames[5].bytes = refused;
    Harness h;
    for (const auto& frame : frames) EXPECT_FALSE(h.decoder->enqueue(frame, std::nullopt));
    h.settle();
    EXPECT_TRUE(h.decoder->takeDecodeFailurePending());
    std::set<uint64_t> shown;
    for (const auto& submitted : h.sink->submitted) shown.insert(uint64_t(submitted.timestamp));
    for (int index = 0; index < 40; ++index) {
        bool expected = index < 5 || index >= 20;  // after the wave that starts at 10 completes
        bool damaged = index >= 5 && index < 10;   // built on the refused frame, before any wave
        if (expected) {
            EXPECT_TRUE(shown.contains(frames[index].timestamp100ns)) << index;
        }
        if (damaged) {
            EXPECT_FALSE(shown.contains(frames[index].timestamp100ns)) << index;
        }
    }
    EXPECT_EQ(h.decoder->statistics().sessionsCreated, 2u);
}

TEST(VideoDecoder, QueueLimitsAndBacklogAsTheReceivePathSeesThem) {
    auto frames = encode(ZVVideoCodec::h264, 160, 90, 1, 3);
    testing::FakeClock clock(1'000'000'000);
    Harness h(clock.fn());
    // Hold the decode queue so that frames wait.
    std::promise<void> gate;
    auto released = gate.get_future().share();
    h.queue->async([released] { released.wait(); });

    EXPECT_FALSE(h.decoder->enqueue(frames[0], std::nullopt));
    EXPECT_FALSE(h.decoder->enqueue(frames[1], std::nullopt));
    EXPECT_EQ(h.decoder->backlog(), 2u);
    h.sink->pending = true;
    EXPECT_EQ(h.decoder->backlog(), 2u | (1ull << 32));
    h.sink->pending = false;
    // The oldest frame waited 200 ms: a non-key frame is refused and the stream waits for a key.
    clock.advance(200'000'000);
    EXPECT_TRUE(h.decoder->enqueue(frames[2], std::nullopt));
    EXPECT_EQ(h.decoder->backlog(), 0u);
    EXPECT_TRUE(h.decoder->enqueue(frames[1], std::nullopt));
    EXPECT_FALSE(h.decoder->enqueue(frames[0], std::nullopt));
    gate.set_value();
    ASSERT_TRUE(h.sink->waitFor(1));
    h.settle();
    EXPECT_EQ(h.decoder->statistics().decodedFrames, 1u);
}

TEST(VideoDecoder, ShutdownEndsDecodingForGood) {
    auto frames = encode(ZVVideoCodec::h264, 160, 90, 1, 2);
    Harness h;
    h.decoder->enqueue(frames[0], std::nullopt);
    ASSERT_TRUE(h.sink->waitFor(1));
    h.decoder->shutdown();
    EXPECT_EQ(h.sink->calls.back(), "reset");
    EXPECT_FALSE(h.decoder->enqueue(frames[1], std::nullopt));
    h.settle();
    EXPECT_EQ(h.decoder->backlog(), 0u);
    EXPECT_EQ(h.decoder->statistics().decodedFrames, 1u);
}

TEST(VideoDecoder, SubmissionNumbersSkipZeroAndNumbersInFlight) {
    struct Case {
        uint64_t last;
        std::set<uint64_t> inFlight;
        uint64_t next;
    };
    const Case cases[] = {
        {0, {}, 1},
        {41, {}, 42},
        {41, {42, 43}, 44},
        {UINT64_MAX, {}, 1},
        {UINT64_MAX, {1, 2}, 3},
        {UINT64_MAX - 1, {UINT64_MAX}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        EXPECT_EQ(nextSubmissionNumber(c.last, [&](uint64_t n) { return c.inFlight.contains(n); }), c.next);
    }
}

}  // namespace
}  // namespace corvessa
