#pragma once
// Media samples as capture and compression hand them on: a sample holds either an image (a
// pixel buffer), compressed bytes (a block buffer with a video format description) or linear
// PCM audio (an audio stream description with its buffers), plus timing and per-sample
// attachments (frame status, content rectangle, sync marks).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MediaTime.h"
#include "platform/PixelBuffer.h"

namespace corvessa::platform {

namespace CodecType {
inline constexpr uint32_t h264 = fourCharacterCode("avc1");
inline constexpr uint32_t hevc = fourCharacterCode("hvc1");
}  // namespace CodecType

// A compressed video format: codec, size and the parameter sets (H.264: SPS, PPS; HEVC: VPS,
// SPS, PPS), each without a start code.
struct VideoFormatDescription {
    uint32_t codec = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<std::vector<uint8_t>> parameterSets;
};

namespace AudioFormat {
inline constexpr uint32_t linearPCM = fourCharacterCode("lpcm");
inline constexpr uint32_t flagIsFloat = 1;
inline constexpr uint32_t flagIsSignedInteger = 4;
inline constexpr uint32_t flagIsNonInterleaved = 32;
}  // namespace AudioFormat

struct AudioStreamDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t channelsPerFrame = 0;
};

// The compressed bytes of a sample.
class BlockBuffer {
public:
    explicit BlockBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    size_t dataLength() const { return bytes_.size(); }
    // 0, or a negative status when the range is not inside.
    int32_t copyDataBytes(size_t offset, size_t length, uint8_t* destination) const;
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Per-sample attachment keys.
namespace SampleAttachmentKey {
inline const std::string notSync = "NotSync";
inline const std::string frameStatus = "FrameInfoStatus";            // integer, 0 = complete frame
inline const std::string frameContentRect = "FrameInfoContentRect";  // rectangle in display points
inline const std::string frameScaleFactor = "FrameInfoScaleFactor";  // pixels per point
}  // namespace SampleAttachmentKey

// Frame status values of screen samples.
namespace FrameStatus {
inline constexpr int64_t complete = 0;
inline constexpr int64_t idle = 1;
}  // namespace FrameStatus

using SampleAttachments = std::map<std::string, AttachmentValue>;

struct SampleBuffer {
    bool valid = true;
    MediaTime presentationTime;
    MediaTime duration;
    MediaTime decodeTime;
    // Screen samples.
    std::shared_ptr<PixelBuffer> image;
    // Compressed video samples.
    std::shared_ptr<const VideoFormatDescription> videoFormat;
    std::shared_ptr<BlockBuffer> data;
    // Audio samples: one buffer (interleaved) or one per channel (non-interleaved).
    std::optional<AudioStreamDescription> audioFormat;
    std::vector<std::vector<uint8_t>> audioBuffers;
    int64_t sampleCount = 0;
    // One dictionary per sample; none when the sample has no attachments array.
    std::optional<std::vector<SampleAttachments>> attachments;

    // A copy with one timing entry: the given presentation time and no duration or decode time.
    std::shared_ptr<SampleBuffer> copyWithPresentationTime(const MediaTime& time) const;
};

}  // namespace corvessa::platform
