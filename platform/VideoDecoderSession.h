#pragma once
// A video decompression session over libavcodec's software H.264 and HEVC decoders, shaped like
// the platform service the controller's decoder is written against: a format description built
// from parameter sets, a session created for it, samples of length-prefixed NAL units decoded
// one at a time with a frame reference, and every picture (or failure) handed to an output
// callback together with that reference. There is no hardware decoder on this platform.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/VideoImage.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace corvessa::platform {

enum class VideoCodecType { h264, hevc };

struct VideoFormatDescription {
    VideoCodecType codec = VideoCodecType::h264;
    // NAL units without start codes: SPS, PPS for H.264; VPS, SPS, PPS for HEVC.
    std::vector<std::vector<uint8_t>> parameterSets;
    // The coded picture size; 0 x 0 when the stream gave no picture to read it from.
    int codedWidth = 0;
    int codedHeight = 0;
};

// Builds a description from the parameter sets (each present and non-empty, in the order above);
// none otherwise. The coded size is read with libavcodec's parser from the sets followed by
// `accessUnit` (Annex B), the picture that refers to them.
std::optional<VideoFormatDescription> makeVideoFormatDescription(VideoCodecType codec,
                                                                 std::vector<std::vector<uint8_t>> parameterSets,
                                                                 std::span<const uint8_t> accessUnit);

// Whether the platform decodes the codec in hardware: never here.
bool isHardwareDecodeSupported(VideoCodecType codec);

// A status for samples handed to a session that was invalidated.
int invalidSessionStatus();

struct VideoDecodeResult {
    int status = 0;        // 0, or the decoder's negative error number
    bool dropped = false;  // accepted, but no picture came of it
};

class VideoDecoderSession {
public:
    // frameReference: the value given with the sample; status 0 with a picture, else an error
    // number and no picture. Runs on the thread that decodes.
    using Output = std::function<void(uint64_t frameReference, int status, std::shared_ptr<const VideoImage> image,
                                      int64_t timestamp100ns)>;

    // None when the decoder cannot be opened for the description.
    static std::unique_ptr<VideoDecoderSession> create(const VideoFormatDescription& format, Output output);
    ~VideoDecoderSession();
    VideoDecoderSession(const VideoDecoderSession&) = delete;
    VideoDecoderSession& operator=(const VideoDecoderSession&) = delete;

    // The running decoder takes new parameter sets in band when the codec and the coded size
    // stay the same; anything else needs a new session.
    bool canAcceptFormatDescription(const VideoFormatDescription& format) const;
    void adoptFormatDescription(const VideoFormatDescription& format) { format_ = format; }
    const VideoFormatDescription& format() const { return format_; }

    // One sample: NAL units each behind a 4-byte big-endian length. Pictures it completes go to
    // the output before this returns. concealMissing: the sample is known to lack some of its
    // slices; the decoder conceals them and the picture is shown rather than refused.
    VideoDecodeResult decodeFrame(std::span<const uint8_t> sample, int64_t timestamp100ns, bool keyFrame,
                                  uint64_t frameReference, bool concealMissing = false);
    // The same sample given as its NAL units (without start codes): each goes behind its length
    // straight into the decoder's packet, so the sample is not built apart first.
    VideoDecodeResult decodeFrame(std::span<const std::span<const uint8_t>> units, int64_t timestamp100ns,
                                  bool keyFrame, uint64_t frameReference, bool concealMissing = false);
    // After a loss that took a keyframe with it, the decoder holds whole pictures back until the
    // stream recovers. This restarts its output and references: the pictures from here on are
    // shown, patched where references are missing, until the stream has recovered by itself.
    // Pictures with damaged data are still refused.
    void restartOutputAfterLoss();
    // Delivers every picture still held by the decoder; the session stays usable.
    void waitForAsynchronousFrames();
    // Ends the session; later samples fail.
    void invalidate();

private:
    VideoDecoderSession() = default;
    VideoDecodeResult decodePacket(int64_t timestamp100ns, bool keyFrame, uint64_t frameReference,
                                   bool concealMissing);
    bool deliverFrames();
    void deliver(AVFrame* frame);

    VideoFormatDescription format_;
    Output output_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* converter_ = nullptr;
    bool showUnrecovered_ = false;  // since restartOutputAfterLoss, until a recovered picture
    bool showConcealed_ = false;    // while a sample with slices known missing is decoded
};

}  // namespace corvessa::platform
