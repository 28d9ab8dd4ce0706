// The decoder session over libavcodec: format descriptions from parameter sets, the one rule for
// taking new parameter sets into a running session, and decoding length-prefixed samples (also
// given as their NAL units).
#include "platform/VideoDecoderSession.h"

#include <gtest/gtest.h>

#include "support/TestVideoClip.h"

namespace corvessa::platform {
namespace {

// NAL units of an Annex B access unit (the encoders here write 4-byte start codes only).
std::vector<std::vector<uint8_t>> units(const ZVBytes& accessUnit) {
    std::vector<std::vector<uint8_t>> found;
    for (size_t i = 0; i + 4 <= accessUnit.size();) {
        if (accessUnit[i] == 0 && accessUnit[i + 1] == 0 && accessUnit[i + 2] == 0 && accessUnit[i + 3] == 1) {
            found.emplace_back();
            i += 4;
            continue;
        }
        if (!found.empty()) found.back().push_back(accessUnit[i]);
        ++i;
    }
    if (!found.empty()) found.back().insert(found.back().end(), accessUnit.end() - 3, accessUnit.end());
    return found;
}

struct Stream {
    VideoFormatDescription format;
    std::vector<uint8_t> sample;  // the key frame, length-prefixed
    std::vector<std::vector<uint8_t>> units;  // the same frame's NAL units
};

Stream keyFrameStream(ZVVideoCodec codec, int width, int height, const std::string& extra = "") {
    auto encoder = testing::TestVideoEncoder::create(codec, width, height, 4'000'000, extra);
    EXPECT_TRUE(encoder);
    auto frame = encoder->encode(*testing::makeTestPicture(width, height, 1, 0), true);
    EXPECT_TRUE(frame);
    std::vector<std::vector<uint8_t>> sets;
    Stream stream;
    for (const auto& unit : units(frame->bytes)) {
        uint8_t type = codec == ZVVideoCodec::hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
        bool parameterSet = codec == ZVVideoCodec::hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
        if (parameterSet) sets.push_back(unit);
        stream.units.push_back(unit);
        for (int shift : {24, 16, 8, 0}) stream.sample.push_back(uint8_t(unit.size() >> shift));
        stream.sample.insert(stream.sample.end(), unit.begin(), unit.end());
    }
    auto type = codec == ZVVideoCodec::hevc ? VideoCodecType::hevc : VideoCodecType::h264;
    auto format = makeVideoFormatDescription(type, sets, frame->bytes);
    EXPECT_TRUE(format);
    if (format) stream.format = *format;
    return stream;
}

TEST(VideoDecoderSession, FormatDescriptionsNeedEverySet) {
    auto h264 = keyFrameStream(ZVVideoCodec::h264, 320, 180);
    EXPECT_EQ(h264.format.codedWidth, 320);
    EXPECT_EQ(h264.format.codedHeight, 192) << "whole macroblocks";
    auto sets = h264.format.parameterSets;
    EXPECT_FALSE(makeVideoFormatDescription(VideoCodecType::h264, {sets[0]}, {}));
    EXPECT_FALSE(makeVideoFormatDescription(VideoCodecType::h264, {sets[0], {}}, {}));
    EXPECT_FALSE(makeVideoFormatDescription(VideoCodecType::hevc, sets, {}));
    EXPECT_FALSE(isHardwareDecodeSupported(VideoCodecType::h264));
    EXPECT_FALSE(isHardwareDecodeSupported(VideoCodecType::hevc));
}

TEST(VideoDecoderSession, NewParameterSetsAreTakenForTheSameCodecAndCodedSize) {
    auto running = keyFrameStream(ZVVideoCodec::h264, 320, 180);
    auto session = VideoDecoderSession::create(running.format, nullptr);
    ASSERT_TRUE(session);
    struct Case {
        const char* name;
        VideoFormatDescription format;
        bool accepted;
    };
    auto unknownSize = running.format;
    unknownSize.codedWidth = unknownSize.codedHeight = 0;
    const Case cases[] = {
        {"other sets, same size", keyFrameStream(ZVVideoCodec::h264, 320, 180, "ref=3").format, true},
        {"same coded size, other crop", keyFrameStream(ZVVideoCodec::h264, 320, 184).format, true},
        {"other size", keyFrameStream(ZVVideoCodec::h264, 640, 360).format, false},
        {"other codec", keyFrameStream(ZVVideoCodec::hevc, 320, 180).format, false},
        {"size unknown", unknownSize, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session->canAcceptFormatDescription(c.format), c.accepted);
    }
}

TEST(VideoDecoderSession, DecodesSamplesWithTheirReferenceUntilInvalidated) {
    for (auto codec : {ZVVideoCodec::h264, ZVVideoCodec::hevc}) {
        SCOPED_TRACE(int(codec));
        auto stream = keyFrameStream(codec, 320, 180);
        std::vector<std::tuple<uint64_t, int, int, int64_t>> outputs;
        auto session = VideoDecoderSession::create(
            stream.format, [&](uint64_t reference, int status, std::shared_ptr<const VideoImage> image, int64_t time) {
                outputs.emplace_back(reference, status, image ? image->width() : 0, time);
            });
        ASSERT_TRUE(session);
        auto result = session->decodeFrame(stream.sample, 1234, true, 77);
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.dropped);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0], std::make_tuple(uint64_t(77), 0, 320, int64_t(1234)));
        session->waitForAsynchronousFrames();
        EXPECT_EQ(session->decodeFrame(stream.sample, 1235, true, 78).status, 0);
        session->invalidate();
        EXPECT_EQ(session->decodeFrame(stream.sample, 1236, true, 79).status, invalidSessionStatus());
        EXPECT_EQ(outputs.size(), 2u);
    }
}

// The luma and chroma rows of a picture, without the padding past each row.
std::vector<uint8_t> pixelsOf(const VideoImage& image) {
    std::vector<uint8_t> pixels;
    for (int plane = 0; plane < image.planeCount(); ++plane) {
        int rows = plane == 0 ? image.height() : (image.height() + 1) / 2;
        int bytes = plane == 0 || image.format() == PixelFormat::nv12 ? image.width() : (image.width() + 1) / 2;
        for (int row = 0; row < rows; ++row) {
            const uint8_t* at = image.plane(plane) + size_t(row) * size_t(image.pitch(plane));
            pixels.insert(pixels.end(), at, at + bytes);
        }
    }
    return pixels;
}

TEST(VideoDecoderSession, ASampleGivenAsItsUnitsDecodesAsTheLengthPrefixedSample) {
    for (auto codec : {ZVVideoCodec::h264, ZVVideoCodec::hevc}) {
        SCOPED_TRACE(int(codec));
        auto stream = keyFrameStream(codec, 320, 180);
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pictures;
        auto session = VideoDecoderSession::create(
            stream.format, [&](uint64_t reference, int status, std::shared_ptr<const VideoImage> image, int64_t) {
                EXPECT_EQ(status, 0);
                if (image) pictures.emplace_back(reference, pixelsOf(*image));
            });
        ASSERT_TRUE(session);
        std::vector<std::span<const uint8_t>> units(stream.units.begin(), stream.units.end());
        EXPECT_EQ(session->decodeFrame(stream.sample, 10, true, 1).status, 0);
        EXPECT_EQ(session->decodeFrame(units, 20, true, 2).status, 0);
        ASSERT_EQ(pictures.size(), 2u);
        EXPECT_EQ(pictures[1].first, 2u);
        EXPECT_FALSE(pictures[0].second.empty());
        EXPECT_TRUE(pictures[0].second == pictures[1].second) << "the two forms decode to different pictures";
        EXPECT_NE(session->decodeFrame(std::span<const std::span<const uint8_t>>{}, 30, true, 3).status, 0)
            << "an empty sample is refused";
        EXPECT_EQ(pictures.size(), 2u);
    }
}

}  // namespace
}  // namespace corvessa::platform
