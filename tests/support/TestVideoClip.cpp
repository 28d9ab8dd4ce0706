#include "support/TestVideoClip.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace corvessa::testing {

std::shared_ptr<platform::VideoImage> makeTestPicture(int width, int height, int scene, int index) {
    auto matrix = height > 576 ? platform::ColorMatrix::bt709 : platform::ColorMatrix::bt601;
    auto picture = platform::VideoImage::allocate(platform::PixelFormat::i420, width, height, matrix);
    if (!picture) return nullptr;
    // Smooth colour gradients (they survive scaling) with a bright bar that moves a little with
    // every picture; each scene has its own palette.
    int barX = (index * 7 + scene * 97) % std::max(width - width / 8, 1);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = picture->mutablePlane(0) + size_t(y) * picture->pitch(0);
        for (int x = 0; x < width; ++x) {
            int value = 40 + (x * 120 / width + y * 60 / height + scene * 37) % 160;
            if (x >= barX && x < barX + width / 8) value = 220;
            row[x] = uint8_t(value);
        }
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < (height + 1) / 2; ++y) {
            uint8_t* row = picture->mutablePlane(plane) + size_t(y) * picture->pitch(plane);
            for (int x = 0; x < (width + 1) / 2; ++x) {
                double phase = plane == 1 ? double(x) / width : double(y) / height;
                row[x] = uint8_t(128 + 60 * std::sin(phase * 6.28 + scene * 1.3 + plane));
            }
        }
    }
    return picture;
}

std::unique_ptr<TestVideoEncoder> TestVideoEncoder::create(ZVVideoCodec codec, int width, int height,
                                                           int64_t bitrate, const std::string& extraParameters) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec == ZVVideoCodec::hevc ? "libx265" : "libx264");
    if (!encoder) return nullptr;
    std::unique_ptr<TestVideoEncoder> made(new TestVideoEncoder());
    made->codec_ = codec;
    made->context_ = avcodec_alloc_context3(encoder);
    made->frame_ = av_frame_alloc();
    made->packet_ = av_packet_alloc();
    if (!made->context_ || !made->frame_ || !made->packet_) return nullptr;
    AVCodecContext* context = made->context_;
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 60};
    context->framerate = AVRational{60, 1};
    context->bit_rate = bitrate;
    context->gop_size = 100000;
    context->max_b_frames = 0;
    context->colorspace = height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    context->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    std::string extra = extraParameters.empty() ? "" : ":" + extraParameters;
    if (codec == ZVVideoCodec::hevc) {
        av_opt_set(context->priv_data, "x265-params",
                   ("log-level=error:repeat-headers=1:open-gop=0:scenecut=0:keyint=100000:bframes=0" + extra).c_str(), 0);
    } else {
        av_opt_set(context->priv_data, "x264-params", ("scenecut=0:keyint=100000" + extra).c_str(), 0);
    }
    if (avcodec_open2(context, encoder, nullptr) < 0) return nullptr;
    made->frame_->format = AV_PIX_FMT_YUV420P;
    made->frame_->width = width;
    made->frame_->height = height;
    if (av_frame_get_buffer(made->frame_, 0) < 0) return nullptr;
    return made;
}

TestVideoEncoder::~TestVideoEncoder() {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

std::optional<ZVEncodedFrame> TestVideoEncoder::encode(const platform::VideoImage& picture, bool forceKeyFrame) {
    if (picture.format() != platform::PixelFormat::i420 || picture.width() != context_->width ||
        picture.height() != context_->height || av_frame_make_writable(frame_) < 0) {
        return std::nullopt;
    }
    for (int plane = 0; plane < 3; ++plane) {
        int rows = plane == 0 ? picture.height() : (picture.height() + 1) / 2;
        int bytes = plane == 0 ? picture.width() : (picture.width() + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            std::memcpy(frame_->data[plane] + size_t(y) * frame_->linesize[plane],
                        picture.plane(plane) + size_t(y) * picture.pitch(plane), size_t(bytes));
        }
    }
    // Only IDR pictures are keyframes: with intra refresh the encoders also flag each wave's start.
    const bool idr = forceKeyFrame || nextPts_ == 0;
    frame_->pts = nextPts_++;
    frame_->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context_, frame_) < 0) return std::nullopt;
    ZVEncodedFrame encoded;
    while (avcodec_receive_packet(context_, packet_) == 0) {
        encoded.bytes.insert(encoded.bytes.end(), packet_->data, packet_->data + packet_->size);
        encoded.timestamp100ns = uint64_t(packet_->pts) * 10'000'000 / 60;
        av_packet_unref(packet_);
    }
    if (encoded.bytes.empty()) return std::nullopt;
    encoded.codec = codec_;
    encoded.keyFrame = idr;
    encoded.id = nextID_++;
    return encoded;
}

std::optional<TestClip> makeTestClip(ZVVideoCodec codec, int width, int height, int scene, int count) {
    auto encoder = TestVideoEncoder::create(codec, width, height);
    if (!encoder) return std::nullopt;
    TestClip clip;
    for (int index = 0; index < count; ++index) {
        auto picture = makeTestPicture(width, height, scene, index);
        if (!picture) return std::nullopt;
        auto frame = encoder->encode(*picture, index == 0);
        if (!frame) return std::nullopt;
        clip.frames.push_back(std::move(*frame));
        clip.pictures.push_back(std::move(picture));
    }
    return clip;
}

}  // namespace corvessa::testing
