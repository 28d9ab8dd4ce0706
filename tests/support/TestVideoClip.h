#pragma once
// Known video for tests: synthetic pictures (a colour scene with a moving bar, different for each
// scene number) and a libavcodec encoder (libx264 or libx265) that makes Annex B access units,
// key frames only when asked, with the parameter sets repeated in every key frame.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVEncodedFrame.h"
#include "platform/VideoImage.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace corvessa::testing {

// Picture `index` of `scene`: I420, BT.709 when taller than 576 rows, else BT.601.
std::shared_ptr<platform::VideoImage> makeTestPicture(int width, int height, int scene, int index);

class TestVideoEncoder {
public:
    // None when the encoder is not available.
    // extraParameters: more x264/x265 parameters ("key=value:..."), for a differently shaped
    // stream of the same size.
    static std::unique_ptr<TestVideoEncoder> create(ZVVideoCodec codec, int width, int height,
                                                    int64_t bitrate = 4'000'000, const std::string& extraParameters = "");
    ~TestVideoEncoder();

    // One access unit per picture (the encoders here never hold pictures back); the first picture
    // and every forced one are IDR pictures.
    std::optional<ZVEncodedFrame> encode(const platform::VideoImage& picture, bool forceKeyFrame = false);
    ZVVideoCodec codec() const { return codec_; }

private:
    TestVideoEncoder() = default;
    ZVVideoCodec codec_ = ZVVideoCodec::h264;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t nextPts_ = 0;
    uint32_t nextID_ = 1;
};

// A clip: `count` pictures of one scene, the first an IDR picture, the rest P pictures.
struct TestClip {
    std::vector<ZVEncodedFrame> frames;
    std::vector<std::shared_ptr<platform::VideoImage>> pictures;
};
std::optional<TestClip> makeTestClip(ZVVideoCodec codec, int width, int height, int scene, int count);

}  // namespace corvessa::testing
