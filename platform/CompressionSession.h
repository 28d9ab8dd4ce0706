#pragma once
// Video compression sessions as the host's encoder drives them: created for a codec, size and
// input pixel format, configured through named properties, fed pixel buffers with a frame
// token, and answering each frame through an output callback with a compressed sample (length-
// prefixed NAL units; parameter sets in the format description; samples that are not IDR
// pictures marked not sync). The backing is libavcodec with libx264 and libx265; there is no hardware encoder.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/SampleBuffer.h"

namespace corvessa::platform {

namespace CompressionProperty {
inline const std::string realTime = "RealTime";
inline const std::string allowFrameReordering = "AllowFrameReordering";
inline const std::string maxFrameDelayCount = "MaxFrameDelayCount";
inline const std::string prioritizeEncodingSpeedOverQuality = "PrioritizeEncodingSpeedOverQuality";
inline const std::string expectedFrameRate = "ExpectedFrameRate";
inline const std::string averageBitRate = "AverageBitRate";
inline const std::string maxKeyFrameInterval = "MaxKeyFrameInterval";
// Frames over which the encoder refreshes the whole picture with a moving band of intra blocks
// (0: never), so that a decoder that lost a frame heals without a keyframe.
inline const std::string intraRefreshFrameCount = "IntraRefreshFrameCount";
inline const std::string profileLevel = "ProfileLevel";
inline const std::string usingHardwareAcceleratedVideoEncoder = "UsingHardwareAcceleratedVideoEncoder";
}  // namespace CompressionProperty

namespace ProfileLevel {
inline const std::string hevcMainAutoLevel = "HEVC_Main_AutoLevel";
inline const std::string h264HighAutoLevel = "H264_High_AutoLevel";
}  // namespace ProfileLevel

namespace CompressionStatus {
inline constexpr int32_t propertyNotSupported = -12900;
inline constexpr int32_t parameterError = -12902;
inline constexpr int32_t invalidSession = -12903;
inline constexpr int32_t couldNotFindVideoEncoder = -12908;
inline constexpr int32_t videoEncoderFailed = -12911;
}  // namespace CompressionStatus

// Information flag of an output: the encoder dropped the frame.
inline constexpr uint32_t kEncodeInfoFrameDropped = 2;

using PropertyValue = std::variant<bool, int64_t, double, std::string>;
std::string describePropertyValue(const PropertyValue& value);

class CompressionSession {
public:
    // (frame token, status, information flags, sample or none). Runs on the thread of the call
    // that produced the output.
    using Output = std::function<void(uint64_t token, int32_t status, uint32_t infoFlags, std::shared_ptr<SampleBuffer>)>;

    virtual ~CompressionSession() = default;
    // Thread-safe; a bitrate change of a running session is applied before its next frame.
    virtual int32_t setProperty(const std::string& key, const PropertyValue& value) = 0;
    virtual int32_t copyProperty(const std::string& key, PropertyValue& value) = 0;
    virtual int32_t prepareToEncodeFrames() = 0;
    // The image is no longer referenced once this returns.
    virtual int32_t encodeFrame(const std::shared_ptr<PixelBuffer>& image, const MediaTime& presentationTime,
                                bool forceKeyFrame, uint64_t token) = 0;
    // Emits every frame the encoder holds.
    virtual int32_t completeFrames() = 0;
    virtual void invalidate() = 0;
};

struct CompressionSessionRequest {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t codec = CodecType::h264;
    uint32_t pixelFormat = PixelFormat::nv12VideoRange;
    bool enableHardwareEncoder = false;
    bool requireHardwareEncoder = false;
};

class VideoEncoderFactory {
public:
    virtual ~VideoEncoderFactory() = default;
    // (status, session): a session only with status 0.
    virtual std::pair<int32_t, std::shared_ptr<CompressionSession>> createSession(const CompressionSessionRequest& request,
                                                                                 CompressionSession::Output output) = 0;
};

std::shared_ptr<VideoEncoderFactory> systemVideoEncoderFactory();

}  // namespace corvessa::platform
