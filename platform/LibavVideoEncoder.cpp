// Compression sessions on libavcodec: libx264 for H.264 and libx265 for HEVC, configured for
// low delay (no B-frames, zero-latency tuning, no scene-cut or periodic keyframes, forced
// frames are IDR), parameter sets in global headers. With an intra refresh period the encoders'
// own periodic intra refresh heals the picture instead of keyframes; a sample is a sync sample
// only when it holds an IDR picture (the encoders also flag the start of each refresh wave). There is no hardware encoder here: a
// session that requires one is refused as on a machine without one.
#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "platform/CompressionSession.h"
#include "platform/ImageScaler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace corvessa::platform {

std::string describePropertyValue(const PropertyValue& value) {
    if (auto flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (auto integer = std::get_if<int64_t>(&value)) return std::to_string(*integer);
    if (auto number = std::get_if<double>(&value)) {
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, *number);
        return std::string(buffer, result.ptr);
    }
    return std::get<std::string>(value);
}

namespace {

struct NalUnit {
    const uint8_t* data;
    size_t size;
};

// The NAL units of an Annex B byte stream (start codes of three or four bytes).
std::vector<NalUnit> splitAnnexB(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && data[end - 1] == 0) --end;  // the zero of a four-byte start code
                if (end > start) units.push_back({data + start, end - start});
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < size) units.push_back({data + start, size - start});
    return units;
}

// An IDR picture (H.264) or an intra random access point (HEVC): where decoding can start.
bool isRandomAccessNal(uint32_t codec, uint8_t header) {
    if (codec == CodecType::hevc) {
        int type = (header >> 1) & 0x3F;
        return type >= 16 && type <= 21;
    }
    return (header & 0x1F) == 5;
}

bool isParameterSetNal(uint32_t codec, uint8_t header) {
    if (codec == CodecType::hevc) {
        int type = (header >> 1) & 0x3F;
        return type >= 32 && type <= 34;
    }
    int type = header & 0x1F;
    return type == 7 || type == 8;
}

double numberValue(const PropertyValue& value, double fallback) {
    if (auto integer = std::get_if<int64_t>(&value)) return double(*integer);
    if (auto number = std::get_if<double>(&value)) return *number;
    return fallback;
}

void quietLibraryLogs() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

class LibavCompressionSession : public CompressionSession {
public:
    LibavCompressionSession(const CompressionSessionRequest& request, const AVCodec* codec, Output output)
        : request_(request), codec_(codec), output_(std::move(output)) {}
    ~LibavCompressionSession() override { invalidate(); }

    int32_t setProperty(const std::string& key, const PropertyValue& value) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (invalidated_) return CompressionStatus::invalidSession;
        if (context_) {
            if (key != CompressionProperty::averageBitRate) return CompressionStatus::propertyNotSupported;
            // libx264 takes a new rate between frames; libx265 cannot change it while running.
            if (request_.codec != CodecType::h264) return CompressionStatus::propertyNotSupported;
            double bits = numberValue(value, -1);
            if (!(bits > 0)) return CompressionStatus::parameterError;
            pendingBitrate_ = int64_t(bits);
            properties_[key] = value;
            return 0;
        }
        if (key == CompressionProperty::allowFrameReordering) {
            if (auto flag = std::get_if<bool>(&value); !flag || *flag) return CompressionStatus::propertyNotSupported;
        } else if (key == CompressionProperty::maxFrameDelayCount) {
            return CompressionStatus::propertyNotSupported;
        } else if (key != CompressionProperty::realTime && key != CompressionProperty::prioritizeEncodingSpeedOverQuality &&
                   key != CompressionProperty::expectedFrameRate && key != CompressionProperty::averageBitRate &&
                   key != CompressionProperty::maxKeyFrameInterval && key != CompressionProperty::profileLevel &&
                   key != CompressionProperty::intraRefreshFrameCount) {
            return CompressionStatus::propertyNotSupported;
        }
        if (key == CompressionProperty::intraRefreshFrameCount && numberValue(value, -1) < 0) {
            return CompressionStatus::parameterError;
        }
        properties_[key] = value;
        return 0;
    }

    int32_t copyProperty(const std::string& key, PropertyValue& value) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (key == CompressionProperty::usingHardwareAcceleratedVideoEncoder) {
            value = false;
            return 0;
        }
        auto found = properties_.find(key);
        if (found == properties_.end()) return CompressionStatus::propertyNotSupported;
        value = found->second;
        return 0;
    }

    int32_t prepareToEncodeFrames() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (invalidated_) return CompressionStatus::invalidSession;
        if (context_) return 0;
        return open();
    }

    int32_t encodeFrame(const std::shared_ptr<PixelBuffer>& image, const MediaTime& presentationTime, bool forceKeyFrame,
                        uint64_t token) override {
        std::vector<Emitted> emitted;
        int32_t status;
        {
            std::lock_guard<std::mutex> guard(lock_);
            status = encodeLocked(image, presentationTime, forceKeyFrame, token, emitted);
        }
        deliver(emitted);
        return status;
    }

    int32_t completeFrames() override {
        std::vector<Emitted> emitted;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!context_ || invalidated_) return 0;
            receiveLocked(emitted);
        }
        deliver(emitted);
        return 0;
    }

    void invalidate() override {
        std::vector<Emitted> emitted;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (invalidated_) return;
            invalidated_ = true;
            if (context_) {
                if (avcodec_send_frame(context_, nullptr) == 0) receiveLocked(emitted);
                avcodec_free_context(&context_);
            }
            av_frame_free(&frame_);
            av_packet_free(&packet_);
            inputConverter_.reset();
        }
        deliver(emitted);
    }

private:
    struct Emitted {
        uint64_t token;
        std::shared_ptr<SampleBuffer> sample;
    };
    struct Submitted {
        uint64_t token;
        MediaTime presentation;
    };

    int32_t open() {
        quietLibraryLogs();
        bool h264 = request_.codec == CodecType::h264;
        AVPixelFormat encoderFormat =
            h264 && request_.pixelFormat == PixelFormat::nv12VideoRange ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        context_ = avcodec_alloc_context3(codec_);
        if (!context_) return CompressionStatus::videoEncoderFailed;
        int64_t fps = int64_t(numberValue(properties_[CompressionProperty::expectedFrameRate], 60));
        if (fps < 1 || fps > 1000) fps = 60;
        int64_t bitrate = int64_t(numberValue(properties_[CompressionProperty::averageBitRate], 10000000));
        if (bitrate < 1) bitrate = 10000000;
        context_->width = request_.width;
        context_->height = request_.height;
        context_->pix_fmt = encoderFormat;
        context_->time_base = AVRational{1, int(fps)};
        context_->framerate = AVRational{int(fps), 1};
        context_->bit_rate = bitrate;
        context_->rc_max_rate = bitrate;
        rateBufferFrames_ = properties_.count(CompressionProperty::intraRefreshFrameCount) &&
                                    numberValue(properties_[CompressionProperty::intraRefreshFrameCount], 0) > 0
                                ? 2
                                : 0;
        fps_ = fps;
        context_->rc_buffer_size = rateBuffer(bitrate);
        context_->max_b_frames = 0;
        context_->gop_size = -1;
        context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The pictures are sRGB (BT.709 primaries) converted to YCbCr with the BT.601 matrix, as
        // the capture path's libyuv rows do, at video range.
        context_->colorspace = AVCOL_SPC_SMPTE170M;
        context_->color_primaries = AVCOL_PRI_BT709;
        context_->color_trc = AVCOL_TRC_BT709;
        context_->color_range = AVCOL_RANGE_MPEG;
        context_->thread_count = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        // With intra refresh the key interval is the refresh period; the encoders then start a
        // refresh wave where they would have placed a keyframe, and never place one by themselves.
        int64_t refresh = int64_t(numberValue(properties_[CompressionProperty::intraRefreshFrameCount], 0));
        std::string keys = refresh > 0 ? "keyint=" + std::to_string(std::min<int64_t>(refresh, 10000)) + ":intra-refresh=1"
                                       : std::string(h264 ? "keyint=infinite" : "keyint=-1");
        if (h264) {
            av_dict_set(&options, "x264-params", (keys + ":scenecut=0:open-gop=0:bframes=0").c_str(), 0);
        } else {
            // libx265's refresh column alone does not heal a picture built on a lost reference
            // (measured: after one lost frame of scrolling detail the damage was still there three
            // periods later): its intra blocks predict from the damaged pixels beside them, and
            // vectors predicted from the reference picture's own lead the decoder elsewhere than
            // the encoder. So under refresh intra blocks predict from intra blocks only and no
            // vector is predicted from another picture's; with 64-pixel columns what its vectors
            // still reach past the refreshed area stays small, and a picture of moving detail
            // heals within two periods, as with libx264.
            std::string refreshOptions = refresh > 0 ? ":constrained-intra=1:temporal-mvp=0:ctu=64" : "";
            av_dict_set(&options, "x265-params",
                        (keys + refreshOptions +
                         ":scenecut=0:open-gop=0:bframes=0:repeat-headers=0:frame-threads=1:lookahead-slices=0:log-level=error")
                            .c_str(),
                        0);
        }
        int result = avcodec_open2(context_, codec_, &options);
        av_dict_free(&options);
        if (result < 0) {
            avcodec_free_context(&context_);
            return CompressionStatus::videoEncoderFailed;
        }
        auto format = std::make_shared<VideoFormatDescription>();
        format->codec = request_.codec;
        format->width = request_.width;
        format->height = request_.height;
        for (const auto& unit : splitAnnexB(context_->extradata, size_t(context_->extradata_size))) {
            if (unit.size > 0 && isParameterSetNal(request_.codec, unit.data[0])) {
                format->parameterSets.emplace_back(unit.data, unit.data + unit.size);
            }
        }
        format_ = format;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return CompressionStatus::videoEncoderFailed;
        directInput_ = encoderFormat == AV_PIX_FMT_NV12;
        if (!directInput_) {
            frame_->format = AV_PIX_FMT_YUV420P;
            frame_->width = request_.width;
            frame_->height = request_.height;
            if (av_frame_get_buffer(frame_, 64) < 0) return CompressionStatus::videoEncoderFailed;
            inputConverter_ = ImageScaler::make(request_.pixelFormat, request_.width, request_.height, PixelFormat::i420,
                                                request_.width, request_.height, ImageScaler::Quality::fast);
            if (!inputConverter_) return CompressionStatus::videoEncoderFailed;
        }
        return 0;
    }

    // The rate buffer: a second of bitrate, or, with intra refresh, two frames' worth, so that no
    // frame (a requested keyframe included) is much larger than the others: every datagram of a
    // frame must arrive for it to be shown, so on a lossy path a large frame is rarely whole.
    int rateBuffer(int64_t bitrate) const {
        int64_t bits = rateBufferFrames_ > 0 ? bitrate * rateBufferFrames_ / std::max<int64_t>(fps_, 1) : bitrate;
        return int(std::clamp<int64_t>(bits, 1, INT32_MAX));
    }

    int32_t encodeLocked(const std::shared_ptr<PixelBuffer>& image, const MediaTime& presentationTime, bool force,
                         uint64_t token, std::vector<Emitted>& emitted) {
        if (invalidated_ || !context_) return CompressionStatus::invalidSession;
        if (!image || image->pixelFormat() != request_.pixelFormat || image->width() != request_.width ||
            image->height() != request_.height) {
            return CompressionStatus::parameterError;
        }
        if (pendingBitrate_) {
            context_->bit_rate = *pendingBitrate_;
            context_->rc_max_rate = *pendingBitrate_;
            context_->rc_buffer_size = rateBuffer(*pendingBitrate_);
            pendingBitrate_.reset();
        }
        if (directInput_) {
            av_frame_unref(frame_);
            frame_->format = AV_PIX_FMT_NV12;
            frame_->width = request_.width;
            frame_->height = request_.height;
            for (size_t plane = 0; plane < 2; ++plane) {
                frame_->data[plane] = image->baseAddress(plane);
                frame_->linesize[plane] = int(image->bytesPerRow(plane));
            }
        } else {
            if (av_frame_make_writable(frame_) < 0) return CompressionStatus::videoEncoderFailed;
            auto target = PixelBuffer::wrap(PixelFormat::i420, request_.width, request_.height,
                                             {{frame_->data[0], size_t(frame_->linesize[0]), request_.width, request_.height},
                                              {frame_->data[1], size_t(frame_->linesize[1]), request_.width / 2, request_.height / 2},
                                              {frame_->data[2], size_t(frame_->linesize[2]), request_.width / 2, request_.height / 2}},
                                             nullptr);
            if (inputConverter_->convert(*image, *target) != 0) return CompressionStatus::videoEncoderFailed;
        }
        int64_t index = nextIndex_++;
        frame_->pts = index;
        frame_->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        submitted_[index] = Submitted{token, presentationTime};
        // A frame without buffers of its own is copied by the library, so the caller's buffer
        // is free again when this returns.
        int result = avcodec_send_frame(context_, frame_);
        if (directInput_) {
            frame_->data[0] = frame_->data[1] = nullptr;
        }
        if (result < 0) {
            submitted_.erase(index);
            return CompressionStatus::videoEncoderFailed;
        }
        receiveLocked(emitted);
        return 0;
    }

    void receiveLocked(std::vector<Emitted>& emitted) {
        while (avcodec_receive_packet(context_, packet_) == 0) {
            auto found = submitted_.find(packet_->pts);
            Submitted submitted{0, MediaTime::invalid()};
            if (found != submitted_.end()) {
                submitted = found->second;
                submitted_.erase(found);
            }
            // Frames the encoder skipped never come out: forget anything older than this one.
            submitted_.erase(submitted_.begin(), submitted_.lower_bound(packet_->pts));
            std::vector<uint8_t> bytes;
            bytes.reserve(size_t(packet_->size) + 64);
            bool key = false;
            for (const auto& unit : splitAnnexB(packet_->data, size_t(packet_->size))) {
                if (unit.size > 0 && isRandomAccessNal(request_.codec, unit.data[0])) key = true;
                uint32_t length = uint32_t(unit.size);
                uint8_t prefix[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
                bytes.insert(bytes.end(), prefix, prefix + 4);
                bytes.insert(bytes.end(), unit.data, unit.data + unit.size);
            }
            auto sample = std::make_shared<SampleBuffer>();
            sample->presentationTime = submitted.presentation;
            sample->videoFormat = format_;
            sample->data = std::make_shared<BlockBuffer>(std::move(bytes));
            sample->attachments = std::vector<SampleAttachments>{{{SampleAttachmentKey::notSync, !key}}};
            emitted.push_back({submitted.token, std::move(sample)});
            av_packet_unref(packet_);
        }
    }

    void deliver(std::vector<Emitted>& emitted) {
        for (auto& item : emitted) {
            if (output_) output_(item.token, 0, 0, std::move(item.sample));
        }
    }

    const CompressionSessionRequest request_;
    const AVCodec* codec_;
    const Output output_;
    std::mutex lock_;
    bool invalidated_ = false;
    std::map<std::string, PropertyValue> properties_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool directInput_ = false;
    std::unique_ptr<ImageScaler> inputConverter_;
    std::shared_ptr<const VideoFormatDescription> format_;
    std::optional<int64_t> pendingBitrate_;
    int64_t rateBufferFrames_ = 0;  // 0: a second of bitrate
    int64_t fps_ = 60;
    int64_t nextIndex_ = 0;
    std::map<int64_t, Submitted> submitted_;
};

class LibavEncoderFactory : public VideoEncoderFactory {
public:
    std::pair<int32_t, std::shared_ptr<CompressionSession>> createSession(const CompressionSessionRequest& request,
                                                                         CompressionSession::Output output) override {
        if (request.requireHardwareEncoder) return {CompressionStatus::couldNotFindVideoEncoder, nullptr};
        if (request.codec != CodecType::h264 && request.codec != CodecType::hevc) {
            return {CompressionStatus::couldNotFindVideoEncoder, nullptr};
        }
        if (request.pixelFormat != PixelFormat::nv12VideoRange && request.pixelFormat != PixelFormat::bgra) {
            return {CompressionStatus::parameterError, nullptr};
        }
        if (request.width < 2 || request.height < 2 || request.width % 2 != 0 || request.height % 2 != 0 ||
            request.width > 8192 || request.height > 8192) {
            return {CompressionStatus::parameterError, nullptr};
        }
        const AVCodec* codec = avcodec_find_encoder_by_name(request.codec == CodecType::h264 ? "libx264" : "libx265");
        if (!codec) return {CompressionStatus::couldNotFindVideoEncoder, nullptr};
        return {0, std::make_shared<LibavCompressionSession>(request, codec, std::move(output))};
    }
};

}  // namespace

std::shared_ptr<VideoEncoderFactory> systemVideoEncoderFactory() {
    static auto factory = std::make_shared<LibavEncoderFactory>();
    return factory;
}

}  // namespace corvessa::platform

