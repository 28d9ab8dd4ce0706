#include "platform/VideoDecoderSession.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace corvessa::platform {

namespace {

AVCodecID codecID(VideoCodecType codec) { return codec == VideoCodecType::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264; }

void appendBigEndian16(std::vector<uint8_t>& out, size_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

// The decoder configuration record the decoder reads its parameter sets from, with 4-byte NAL
// unit lengths: "avcC" for H.264, "hvcC" for HEVC (whose profile fields the decoder skips).
std::optional<std::vector<uint8_t>> configurationRecord(const VideoFormatDescription& format) {
    std::vector<uint8_t> record;
    const auto& sets = format.parameterSets;
    for (const auto& set : sets) {
        if (set.empty() || set.size() > 0xffff) return std::nullopt;
    }
    if (format.codec == VideoCodecType::h264) {
        if (sets.size() != 2 || sets[0].size() < 4) return std::nullopt;
        const auto& sps = sets[0];
        record = {1, sps[1], sps[2], sps[3], 0xff, 0xe1};
        appendBigEndian16(record, sps.size());
        record.insert(record.end(), sps.begin(), sps.end());
        record.push_back(1);
        appendBigEndian16(record, sets[1].size());
        record.insert(record.end(), sets[1].begin(), sets[1].end());
        return record;
    }
    if (sets.size() != 3) return std::nullopt;
    record.assign(23, 0);
    record[0] = 1;
    record[21] = 3;  // NAL unit lengths of 4 bytes
    record[22] = 3;  // three arrays: VPS, SPS, PPS
    const uint8_t types[3] = {32, 33, 34};
    for (size_t index = 0; index < 3; ++index) {
        record.push_back(types[index]);
        appendBigEndian16(record, 1);
        appendBigEndian16(record, sets[index].size());
        record.insert(record.end(), sets[index].begin(), sets[index].end());
    }
    return record;
}

}  // namespace

std::optional<VideoFormatDescription> makeVideoFormatDescription(VideoCodecType codec,
                                                                 std::vector<std::vector<uint8_t>> parameterSets,
                                                                 std::span<const uint8_t> accessUnit) {
    size_t expected = codec == VideoCodecType::hevc ? 3 : 2;
    if (parameterSets.size() != expected) return std::nullopt;
    for (const auto& set : parameterSets) {
        if (set.empty()) return std::nullopt;
    }
    VideoFormatDescription format;
    format.codec = codec;
    format.parameterSets = std::move(parameterSets);
    if (!configurationRecord(format)) return std::nullopt;

    std::vector<uint8_t> stream;
    for (const auto& set : format.parameterSets) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), set.begin(), set.end());
    }
    stream.insert(stream.end(), accessUnit.begin(), accessUnit.end());
    stream.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    size_t length = stream.size() - AV_INPUT_BUFFER_PADDING_SIZE;

    AVCodecParserContext* parser = av_parser_init(codecID(codec));
    const AVCodec* decoder = avcodec_find_decoder(codecID(codec));
    AVCodecContext* context = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (parser && context) {
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, context, &out, &outSize, stream.data(), int(length), AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                         0);
        if (parser->coded_width > 0 && parser->coded_height > 0) {
            format.codedWidth = parser->coded_width;
            format.codedHeight = parser->coded_height;
        }
    }
    if (parser) av_parser_close(parser);
    avcodec_free_context(&context);
    return format;
}

bool isHardwareDecodeSupported(VideoCodecType) { return false; }

int invalidSessionStatus() { return AVERROR(EINVAL); }

std::unique_ptr<VideoDecoderSession> VideoDecoderSession::create(const VideoFormatDescription& format, Output output) {
    auto record = configurationRecord(format);
    const AVCodec* decoder = avcodec_find_decoder(codecID(format.codec));
    if (!record || !decoder) return nullptr;
    std::unique_ptr<VideoDecoderSession> session(new VideoDecoderSession());
    session->format_ = format;
    session->output_ = std::move(output);
    session->context_ = avcodec_alloc_context3(decoder);
    session->frame_ = av_frame_alloc();
    session->packet_ = av_packet_alloc();
    if (!session->context_ || !session->frame_ || !session->packet_) return nullptr;
    AVCodecContext* context = session->context_;
    context->extradata = static_cast<uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return nullptr;
    std::memcpy(context->extradata, record->data(), record->size());
    context->extradata_size = int(record->size());
    context->pkt_timebase = AVRational{1, 10'000'000};
    // Pictures leave as soon as they are decoded: no frame threads, which would hold frames back.
    // No slice threads either: libavcodec conceals slices lost on the way (from the picture
    // before, by the motion around them) only when it decodes on one thread; with slice threads
    // their area keeps whatever the buffer held, garbage that the refresh takes a second to heal.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_count = 1;
    // Damaged data fails the sample, as the platform's hardware decoders do, instead of being
    // patched over: the controller then asks the host for a key frame.
    context->err_recognition |= AV_EF_EXPLODE;
    if (avcodec_open2(context, decoder, nullptr) < 0) return nullptr;
    return session;
}

VideoDecoderSession::~VideoDecoderSession() {
    invalidate();
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(converter_);
}

bool VideoDecoderSession::canAcceptFormatDescription(const VideoFormatDescription& format) const {
    return context_ && format.codec == format_.codec && format.codedWidth > 0 && format.codedHeight > 0 &&
           format.codedWidth == format_.codedWidth && format.codedHeight == format_.codedHeight;
}

VideoDecodeResult VideoDecoderSession::decodeFrame(std::span<const uint8_t> sample, int64_t timestamp100ns,
                                                   bool keyFrame, uint64_t frameReference, bool concealMissing) {
    if (!context_) return {invalidSessionStatus(), false};
    if (sample.empty() || sample.size() > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) {
        return {AVERROR_INVALIDDATA, false};
    }
    av_packet_unref(packet_);
    if (av_new_packet(packet_, int(sample.size())) < 0) return {AVERROR(ENOMEM), false};
    std::memcpy(packet_->data, sample.data(), sample.size());
    return decodePacket(timestamp100ns, keyFrame, frameReference, concealMissing);
}

VideoDecodeResult VideoDecoderSession::decodeFrame(std::span<const std::span<const uint8_t>> units,
                                                   int64_t timestamp100ns, bool keyFrame, uint64_t frameReference,
                                                   bool concealMissing) {
    if (!context_) return {invalidSessionStatus(), false};
    size_t size = 0;
    for (auto unit : units) {
        if (unit.size() > UINT32_MAX) return {AVERROR_INVALIDDATA, false};
        size += 4 + unit.size();
        if (size > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE) return {AVERROR_INVALIDDATA, false};
    }
    if (size == 0) return {AVERROR_INVALIDDATA, false};
    av_packet_unref(packet_);
    if (av_new_packet(packet_, int(size)) < 0) return {AVERROR(ENOMEM), false};
    uint8_t* out = packet_->data;
    for (auto unit : units) {
        uint32_t length = uint32_t(unit.size());
        out[0] = uint8_t(length >> 24);
        out[1] = uint8_t(length >> 16);
        out[2] = uint8_t(length >> 8);
        out[3] = uint8_t(length);
        if (!unit.empty()) std::memcpy(out + 4, unit.data(), unit.size());
        out += 4 + unit.size();
    }
    return decodePacket(timestamp100ns, keyFrame, frameReference, concealMissing);
}

VideoDecodeResult VideoDecoderSession::decodePacket(int64_t timestamp100ns, bool keyFrame, uint64_t frameReference,
                                                    bool concealMissing) {
    packet_->pts = timestamp100ns;
    if (keyFrame) packet_->flags |= AV_PKT_FLAG_KEY;
    context_->reordered_opaque = int64_t(frameReference);
    // Slices known to be missing are no damage to refuse the sample for: libavcodec conceals them
    // from the picture before. Whatever else is wrong with the sample still fails it.
    const int recognition = context_->err_recognition;
    if (concealMissing) context_->err_recognition &= ~AV_EF_EXPLODE;
    showConcealed_ = concealMissing;
    int status = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    bool produced = status >= 0 || status == AVERROR(EAGAIN) ? deliverFrames() : false;
    context_->err_recognition = recognition;
    showConcealed_ = false;
    if (status < 0 && status != AVERROR(EAGAIN)) return {status, false};
    return {0, !produced};
}

bool VideoDecoderSession::deliverFrames() {
    bool produced = false;
    while (avcodec_receive_frame(context_, frame_) == 0) {
        produced = true;
        deliver(frame_);
        av_frame_unref(frame_);
    }
    return produced;
}

void VideoDecoderSession::deliver(AVFrame* frame) {
    uint64_t reference = uint64_t(frame->reordered_opaque);
    int64_t timestamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    bool unrecovered = frame->flags & AV_FRAME_FLAG_CORRUPT;
    if (!unrecovered) showUnrecovered_ = false;
    if ((frame->decode_error_flags != 0 && !showConcealed_) || (unrecovered && !showUnrecovered_)) {
        // A picture patched over missing or damaged data is a failed decode, not a picture.
        if (output_) output_(reference, AVERROR_INVALIDDATA, nullptr, timestamp);
        return;
    }
    auto image = VideoImage::referencing(frame);
    if (!image) {
        // Layouts the window cannot take directly (4:4:4, 10-bit, ...) are converted to I420.
        AVFrame* converted = av_frame_alloc();
        if (converted) {
            converted->format = AV_PIX_FMT_YUV420P;
            converted->width = frame->width;
            converted->height = frame->height;
            converted->colorspace = frame->colorspace;
            converted->color_range = AVCOL_RANGE_MPEG;
            converter_ = sws_getCachedContext(converter_, frame->width, frame->height, AVPixelFormat(frame->format),
                                              frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                              nullptr, nullptr);
            if (converter_ && av_frame_get_buffer(converted, 0) == 0 &&
                sws_scale_frame(converter_, converted, frame) >= 0) {
                image = VideoImage::referencing(converted);
            }
            av_frame_free(&converted);
        }
    }
    if (!output_) return;
    if (image) {
        output_(reference, 0, std::move(image), timestamp);
    } else {
        output_(reference, AVERROR(ENOSYS), nullptr, timestamp);
    }
}

void VideoDecoderSession::waitForAsynchronousFrames() {
    if (!context_) return;
    if (avcodec_send_packet(context_, nullptr) == 0) deliverFrames();
    avcodec_flush_buffers(context_);
}

void VideoDecoderSession::restartOutputAfterLoss() {
    if (!context_) return;
    avcodec_flush_buffers(context_);
    // Pictures before the stream's recovery point leave the decoder, flagged corrupt.
    context_->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    showUnrecovered_ = true;
}

void VideoDecoderSession::invalidate() { avcodec_free_context(&context_); }

}  // namespace corvessa::platform
