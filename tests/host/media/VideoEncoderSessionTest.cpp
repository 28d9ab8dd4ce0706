// Choosing a compression session among hardware and software candidates, and the libavcodec
// sessions themselves: what they output decodes, keyframes come only when forced, non-key
// samples are marked, and bitrate changes reach a running H.264 session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "host/media/ZVVideoEncoderSession.h"
#include "platform/ScreenCapture.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace corvessa;
namespace Property = platform::CompressionProperty;
namespace CodecType = platform::CodecType;
using nlohmann::json;

namespace {

// Hardware candidates that fail in a chosen way; software candidates that work.
struct ScriptedFactory : platform::VideoEncoderFactory {
    enum class Hardware { missing, reportsSoftware, unknownProperty, refusesRealTimeFalse, ready };
    struct Session : platform::CompressionSession {
        Hardware mode;
        bool hardware;
        std::map<std::string, platform::PropertyValue> values;
        int32_t setProperty(const std::string& key, const platform::PropertyValue& value) override {
            if (hardware && mode == Hardware::refusesRealTimeFalse && key == Property::realTime &&
                !std::get<bool>(value)) {
                return -12900;
            }
            values[key] = value;
            return 0;
        }
        int32_t copyProperty(const std::string& key, platform::PropertyValue& value) override {
            if (key == Property::usingHardwareAcceleratedVideoEncoder) {
                if (hardware && mode == Hardware::unknownProperty) return -12900;
                value = hardware && mode != Hardware::reportsSoftware;
                return 0;
            }
            auto found = values.find(key);
            if (found == values.end()) return -12900;
            value = found->second;
            return 0;
        }
        int32_t prepareToEncodeFrames() override { return 0; }
        int32_t encodeFrame(const std::shared_ptr<platform::PixelBuffer>&, const platform::MediaTime&, bool,
                            uint64_t) override {
            return 0;
        }
        int32_t completeFrames() override { return 0; }
        void invalidate() override {}
    };
    Hardware hevc = Hardware::missing, h264 = Hardware::missing;
    std::pair<int32_t, std::shared_ptr<platform::CompressionSession>> createSession(
        const platform::CompressionSessionRequest& request, platform::CompressionSession::Output) override {
        Hardware mode = request.codec == CodecType::hevc ? hevc : h264;
        if (request.requireHardwareEncoder && mode == Hardware::missing) return {-12908, nullptr};
        auto session = std::make_shared<Session>();
        session->mode = mode;
        session->hardware = request.requireHardwareEncoder;
        return {0, session};
    }
};

}  // namespace

TEST(VideoEncoderSession, CandidatesAndTheirAttempts) {
    using H = ScriptedFactory::Hardware;
    struct Case {
        std::string name;
        H hevc, h264;
        uint32_t codec;
        bool automatic;
        std::vector<std::string> attempts;  // codec/hardware/stage/status
        bool hardware;
        int32_t hardwareStatus;
    };
    const Case cases[] = {
        {"automatic without hardware", H::missing, H::missing, CodecType::h264, true,
         {"hevc/1/create/-12908", "h264/1/create/-12908", "h264/0/ready/0"}, false, 0},
        {"automatic with H.264 hardware", H::missing, H::ready, CodecType::hevc, true,
         {"hevc/1/create/-12908", "h264/1/ready/0"}, true, 0},
        {"hardware that reports software", H::reportsSoftware, H::missing, CodecType::hevc, false,
         {"hevc/1/hardware-check/0", "hevc/0/ready/0"}, false, 0},
        {"hardware without the property", H::missing, H::unknownProperty, CodecType::h264, false,
         {"h264/1/ready/0"}, true, -12900},
        {"HEVC requested, software", H::missing, H::missing, CodecType::hevc, false,
         {"hevc/1/create/-12908", "hevc/0/ready/0"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFactory factory;
        factory.hevc = c.hevc;
        factory.h264 = c.h264;
        auto session = ZVVideoEncoderSession::make(factory, 1280, 720, platform::PixelFormat::nv12VideoRange, c.codec,
                                                   c.automatic, 30, 10000000, nullptr);
        std::vector<std::string> attempts;
        for (const auto& a : session.attempts) {
            attempts.push_back(std::string(a.candidate.codec == CodecType::hevc ? "hevc" : "h264") + "/" +
                               std::to_string(a.candidate.hardware) + "/" + a.stage + "/" + std::to_string(a.status));
        }
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(session.hardware, c.hardware);
        EXPECT_EQ(session.hardwarePropertyStatus, c.hardwareStatus);
        auto document = json::parse(session.configurationJSON());
        EXPECT_EQ(document["event"], "video-encoder-configuration");
        EXPECT_EQ(document["encoder"], c.hardware ? "hardware" : "software");
        EXPECT_EQ(document["attempts"].size(), c.attempts.size());
        // Software sessions run in real time; hardware ones add the delay and speed settings.
        EXPECT_EQ(session.propertyStatuses.count(Property::maxFrameDelayCount), c.hardware ? 1u : 0u);
        EXPECT_EQ(document["propertyValues"]["RealTime"], c.hardware ? "false" : "true");
        EXPECT_EQ(document["propertyValues"]["AllowFrameReordering"], "false");
    }
    // Hardware refusing RealTime = false falls back to true and says so in the statuses only.
    ScriptedFactory fallback;
    fallback.h264 = H::refusesRealTimeFalse;
    auto session = ZVVideoEncoderSession::make(fallback, 640, 480, platform::PixelFormat::bgra, CodecType::h264, false,
                                               60, 1000000, nullptr);
    EXPECT_EQ(session.propertyStatuses["RealTime"], 0);
    EXPECT_EQ(session.propertyStatuses["RealTime.preferredFalse"], -12900);
    EXPECT_EQ(session.propertyStatuses["RealTime.fallbackTrue"], 0);
    EXPECT_EQ(session.propertyValues.count("RealTime.preferredFalse"), 0u);
    EXPECT_EQ(session.propertyValues["RealTime"], "true");
}

namespace {

struct Output {
    std::vector<std::shared_ptr<platform::SampleBuffer>> samples;
    std::vector<uint64_t> tokens;
};

// Annex B of one compressed sample, parameter sets first when it is a keyframe.
std::vector<uint8_t> accessUnit(const platform::SampleBuffer& sample, bool key) {
    std::vector<uint8_t> out;
    if (key) {
        for (const auto& set : sample.videoFormat->parameterSets) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    const auto& bytes = sample.data->bytes();
    for (size_t offset = 0; offset + 4 <= bytes.size();) {
        uint32_t length = (uint32_t(bytes[offset]) << 24) | (uint32_t(bytes[offset + 1]) << 16) |
                          (uint32_t(bytes[offset + 2]) << 8) | bytes[offset + 3];
        offset += 4;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), bytes.begin() + offset, bytes.begin() + offset + length);
        offset += length;
    }
    return out;
}

bool isKey(const platform::SampleBuffer& sample) {
    return !std::get<bool>(sample.attachments->front().at(platform::SampleAttachmentKey::notSync));
}

}  // namespace

TEST(LibavCompressionSession, EncodesDecodableStreamsWithKeyframesOnlyWhenForced) {
    struct Case {
        uint32_t codec;
        AVCodecID decoder;
        uint32_t input;
        uint8_t parameterSets;
    };
    for (const auto& c : {Case{CodecType::h264, AV_CODEC_ID_H264, platform::PixelFormat::nv12VideoRange, 2},
                          Case{CodecType::hevc, AV_CODEC_ID_HEVC, platform::PixelFormat::nv12VideoRange, 3},
                          Case{CodecType::h264, AV_CODEC_ID_H264, platform::PixelFormat::bgra, 2}}) {
        SCOPED_TRACE(std::to_string(c.codec) + " from " + std::to_string(c.input));
        auto factory = platform::systemVideoEncoderFactory();
        Output output;
        auto made = ZVVideoEncoderSession::make(
            *factory, 320, 240, c.input, c.codec, false, 30, 2000000,
            [&](uint64_t token, int32_t status, uint32_t, std::shared_ptr<platform::SampleBuffer> sample) {
                EXPECT_EQ(status, 0);
                output.tokens.push_back(token);
                output.samples.push_back(sample);
            });
        ASSERT_EQ(made.attempts.back().stage, "ready");
        EXPECT_FALSE(made.hardware);
        auto& session = *made.session;
        const AVCodec* codec = avcodec_find_decoder(c.decoder);
        AVCodecContext* decoder = avcodec_alloc_context3(codec);
        ASSERT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        int decoded = 0;
        for (int i = 0; i < 40; ++i) {
            // A moving picture, so that frames differ.
            auto picture = platform::makeTestPicture(c.input, 320, 240);
            uint8_t* luma = picture->baseAddress(0);
            for (int row = 0; row < 240; ++row) luma[row * picture->bytesPerRow(0) + (i * 7) % 320] = 255;
            bool force = i == 0 || i == 25;
            if (i == 10) {
                EXPECT_EQ(session.setProperty(Property::averageBitRate, int64_t(4000000)),
                          c.codec == CodecType::h264 ? 0 : -12900);
            }
            ASSERT_EQ(session.encodeFrame(picture, platform::MediaTime::make(i, 30), force, uint64_t(i + 1)), 0);
            // The session holds no reference to the input once the call returned.
            EXPECT_EQ(picture.use_count(), 1);
            ASSERT_EQ(session.completeFrames(), 0);
            ASSERT_EQ(output.samples.size(), size_t(i + 1)) << "one output per frame, at once";
            const auto& sample = *output.samples.back();
            EXPECT_EQ(output.tokens.back(), uint64_t(i + 1));
            EXPECT_EQ(isKey(sample), force) << i;
            EXPECT_EQ(sample.presentationTime, platform::MediaTime::make(i, 30));
            auto unit = accessUnit(sample, isKey(sample));
            packet->data = unit.data();
            packet->size = int(unit.size());
            ASSERT_EQ(avcodec_send_packet(decoder, packet), 0);
            while (avcodec_receive_frame(decoder, frame) == 0) {
                EXPECT_EQ(frame->width, 320);
                EXPECT_EQ(frame->height, 240);
                // The matrix and range the capture path converts with.
                EXPECT_EQ(frame->colorspace, AVCOL_SPC_SMPTE170M);
                EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
                ++decoded;
            }
        }
        EXPECT_EQ(output.samples.front()->videoFormat->parameterSets.size(), c.parameterSets);
        EXPECT_EQ(decoded, 40);
        session.invalidate();
        EXPECT_EQ(session.encodeFrame(platform::makeTestPicture(c.input, 320, 240), platform::MediaTime::zero(), false, 99),
                  platform::CompressionStatus::invalidSession);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
    }
}

namespace {

// Mean absolute difference of two decoded luma planes.
double lumaDifference(const AVFrame* a, const AVFrame* b) {
    double sum = 0;
    for (int row = 0; row < a->height; ++row) {
        for (int column = 0; column < a->width; ++column) {
            sum += std::abs(int(a->data[0][row * a->linesize[0] + column]) - int(b->data[0][row * b->linesize[0] + column]));
        }
    }
    return sum / (double(a->width) * a->height);
}

}  // namespace

// A controller that lost one frame of a moving picture shows damage at first and, once the
// encoder's own refresh has swept the picture, the same picture as a controller that lost
// nothing, with no keyframe sent in between: with either codec. libx264's refresh heals the
// picture exactly. libx265's leaves a small residue, most likely where vectors reached past the
// refreshed columns: up to about 0.6 of a luma step on average against the first picture's
// hundred, varying from run to run since its encoding follows its threads' timing, so it is held
// to a hundredth of the damage.
TEST(LibavCompressionSession, IntraRefreshHealsALostFrameWithoutAKeyframe) {
    constexpr int kWidth = 320, kHeight = 240, kFps = 30, kLost = 20;
    struct Case {
        uint32_t codec;
        AVCodecID decoder;
        double healed;  // mean luma difference left two periods later
    };
    for (const Case& c : {Case{CodecType::h264, AV_CODEC_ID_H264, 0.5}, Case{CodecType::hevc, AV_CODEC_ID_HEVC, 1.0}}) {
        SCOPED_TRACE(c.codec == CodecType::hevc ? "hevc" : "h264");
        auto factory = platform::systemVideoEncoderFactory();
        Output output;
        auto made = ZVVideoEncoderSession::make(*factory, kWidth, kHeight, platform::PixelFormat::nv12VideoRange,
                                                c.codec, false, kFps, 2000000,
                                                [&](uint64_t, int32_t, uint32_t, std::shared_ptr<platform::SampleBuffer> s) {
                                                    output.samples.push_back(s);
                                                });
        ASSERT_EQ(made.attempts.back().stage, "ready");
        EXPECT_EQ(made.propertyValues[Property::intraRefreshFrameCount], std::to_string(kFps));
        const AVCodec* codec = avcodec_find_decoder(c.decoder);
        AVCodecContext* whole = avcodec_alloc_context3(codec);
        AVCodecContext* lossy = avcodec_alloc_context3(codec);
        whole->flags |= AV_CODEC_FLAG_LOW_DELAY;
        lossy->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ASSERT_EQ(avcodec_open2(whole, codec, nullptr), 0);
        ASSERT_EQ(avcodec_open2(lossy, codec, nullptr), 0);
        AVPacket* packet = av_packet_alloc();
        AVFrame* wholeFrame = av_frame_alloc();
        AVFrame* lossyFrame = av_frame_alloc();
        std::vector<double> differences;
        const int frames = kLost + 2 * kFps + 10;
        for (int i = 0; i < frames; ++i) {
            // Diagonal bands moving left and up: every part of the picture changes each frame.
            auto picture = platform::makeTestPicture(platform::PixelFormat::nv12VideoRange, kWidth, kHeight);
            uint8_t* luma = picture->baseAddress(0);
            for (int row = 0; row < kHeight; ++row) {
                for (int column = 0; column < kWidth; ++column) {
                    luma[row * picture->bytesPerRow(0) + column] = uint8_t(16 + ((column + row + 3 * i) / 8 % 2) * 200);
                }
            }
            ASSERT_EQ(made.session->encodeFrame(picture, platform::MediaTime::make(i, kFps), i == 0, uint64_t(i + 1)), 0);
            ASSERT_EQ(made.session->completeFrames(), 0);
            ASSERT_EQ(output.samples.size(), size_t(i + 1));
            EXPECT_EQ(isKey(*output.samples.back()), i == 0) << i;
            auto unit = accessUnit(*output.samples.back(), i == 0);
            packet->data = unit.data();
            packet->size = int(unit.size());
            ASSERT_EQ(avcodec_send_packet(whole, packet), 0);
            ASSERT_EQ(avcodec_receive_frame(whole, wholeFrame), 0);
            if (i == kLost) continue;
            ASSERT_EQ(avcodec_send_packet(lossy, packet), 0);
            ASSERT_EQ(avcodec_receive_frame(lossy, lossyFrame), 0);
            if (i > kLost) differences.push_back(lumaDifference(wholeFrame, lossyFrame));
        }
        EXPECT_GT(differences.front(), 5.0) << "the lost frame damaged the next picture";
        EXPECT_LT(differences.back(), c.healed) << "two refresh periods later the picture is whole again";
        made.session->invalidate();
        av_frame_free(&wholeFrame);
        av_frame_free(&lossyFrame);
        av_packet_free(&packet);
        avcodec_free_context(&whole);
        avcodec_free_context(&lossy);
    }
}
