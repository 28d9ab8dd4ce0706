#pragma once
// One guest's video and system-audio source. Start chooses a display, opens a capture stream
// that delivers frames (NV12 at the encoder's size, or BGRA at the display's size scaled here)
// and system audio, and makes the compression session; captured frames pass the cadence into
// the latest-frame mailbox, the encode queue prepares and encodes the newest, compressed frames
// become Annex B access units handed to the video worker, and audio goes to the Opus encoder.
// Keyframes come only from the keyframe state; a resume of the video, or a keyframe wanted of a
// still display, takes one fresh frame.
//
// stateLock_ guards the counters, keyframe state, display selection, input geometry and session
// handle; it is never held while calling the capture or compression platform, writing events or
// submitting frames. Work queued on the encoder's queues holds it weakly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/media/ZVAudioHostEncoder.h"
#include "host/media/ZVBGRAColorConverter.h"
#include "host/media/ZVBGRAScaler.h"
#include "host/media/ZVCaptureCadence.h"
#include "host/media/ZVEncodeTimingTracker.h"
#include "host/media/ZVHostKeyframeState.h"
#include "host/media/ZVHostResumeFrame.h"
#include "host/media/ZVInputFrameGeometry.h"
#include "host/media/ZVLatestFrameMailbox.h"
#include "host/media/ZVMediaSender.h"
#include "host/media/ZVVideoEncoderSession.h"
#include "peerlink/ZVVideoCodec.h"
#include "platform/CompressionSession.h"
#include "platform/Display.h"
#include "platform/ScreenCapture.h"

namespace corvessa {

using ZVHostDisplayDescriptor = platform::DisplayMode;

// The main display's descriptor, or none without a display.
std::optional<ZVHostDisplayDescriptor> describeMainDisplay();
// A display's descriptor: the empty descriptor when it has no usable mode.
ZVHostDisplayDescriptor describeDisplay(platform::ScreenCaptureService& service, uint32_t displayID);

// What the encoder runs on; tests give their own capture and compression.
struct ZVScreenEncoderPlatform {
    std::shared_ptr<platform::ScreenCaptureService> capture;
    std::shared_ptr<platform::VideoEncoderFactory> encoders;
    std::function<uint64_t()> uptimeNanoseconds;
    static ZVScreenEncoderPlatform system();
};

// "host-diagnostic" pixel statistics over a 16 x 16 grid of a BGRA buffer (nothing for others).
void reportPixelStatistics(const platform::PixelBuffer& buffer, const std::string& eventName);

class ZVScreenEncoder : public platform::CaptureStreamOutput, public std::enable_shared_from_this<ZVScreenEncoder> {
public:
    struct Settings {
        int64_t requestedWidth = 0;  // below 1: the display's size
        int64_t requestedHeight = 0;
        int64_t frameRate = 60;
        int64_t bitrateMbps = 10;
        ZVVideoCodec codec = ZVVideoCodec::h264;
        bool automaticCodec = false;
        int64_t displayIndex = 0;
    };

    static std::shared_ptr<ZVScreenEncoder> make(const Settings& settings, std::shared_ptr<ZVMediaSender> sender,
                                                 std::shared_ptr<ZVHostAudioSequence> audioSequence,
                                                 ZVScreenEncoderPlatform platform = ZVScreenEncoderPlatform::system());
    ~ZVScreenEncoder() override;

    // Throws ZVWireError::socketFailure with the reason ("no_display" is worth a retry).
    void start();
    // Final; safe in any state and from any thread.
    void stop();
    // True when the new target was handed to the running session (applied before its next
    // frame) or stored for a session still to come; never waits behind an encode.
    bool setBitrate(int64_t bitrateMbps);
    void requestKeyframe(std::optional<uint8_t> reason);
    // The controller resumed the video: one fresh frame, a keyframe once the gate lets it.
    void resumeVideo();
    // The controller understands repair: its keyframes also wait a refresh period.
    void setRepairAnnounced();
    // How long a keyframe the controller causes now would wait for the gate.
    uint64_t keyframeGateWaitMs() const;
    // The host application's pause: cancels a resume capture under way.
    void cancelResumeFrame();

    std::mutex& lock() { return stateLock_; }
    ZVHostKeyframeState& keyframeStateLocked() { return keyframeState_; }
    std::optional<ZVHostDisplayDescriptor> selectedDisplayLocked() const { return selectedDisplayDescriptor_; }
    std::optional<uint32_t> selectedDisplayIDLocked() const { return selectedDisplayID_; }
    std::optional<ZVInputFrameGeometry> capturedInputGeometry() const;

    // After a successful start.
    int64_t actualWidth() const { return actualWidth_; }
    int64_t actualHeight() const { return actualHeight_; }
    int64_t configuredRate() const { return configuredOutputRate_; }
    ZVVideoCodec codec() const;
    std::string encoderBackend() const;
    std::string captureFormat() const { return capturePixelFormat_; }
    bool audioCapture() const { return audioCaptureAvailable_; }
    // Whether the capture stopped because its system sound did.
    bool soundStopped() const { return soundStopped_.load(); }

    // Read by the host application's media-pressure sample.
    bool hasPendingFrame() const { return pendingFrames_.hasPending(); }
    int32_t pendingNetworkFrames() const;
    ZVAudioStreamHealth::Snapshot audioHealth() const { return audioEncoder_->health().snapshot(); }

    // Set by the host application (under lock()): the cadence monitor's wake recovery, and a
    // capture stream that stopped with an error. Each is called at most once.
    std::function<void()> captureWakeRecoveryHandler;
    std::function<void()> captureStoppedHandler;

    // Capture stream output (platform calls).
    void streamDidOutputSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample,
                                     platform::StreamOutputType type) override;
    void streamDidStopWithError(const platform::CaptureError& error) override;

    // The once-a-second diagnostics (public for tests that drive them on a fake clock).
    void reportStageCounts();
    void reportVideoSend();
    void monitorCaptureCadence();

private:
    struct PreparedFrame {
        std::shared_ptr<platform::PixelBuffer> image;
        platform::MediaTime presentation;
        std::shared_ptr<platform::CompressionSession> compression;
        bool softwareEncoding = false;
    };

    ZVScreenEncoder(const Settings& settings, std::shared_ptr<ZVMediaSender> sender,
                    std::shared_ptr<ZVHostAudioSequence> audioSequence, ZVScreenEncoderPlatform platform);
    uint64_t nowNanoseconds() const { return platform_.uptimeNanoseconds(); }
    uint64_t nowMilliseconds() const { return platform_.uptimeNanoseconds() / 1000000; }
    double nowSeconds() const { return double(platform_.uptimeNanoseconds()) / 1e9; }
    bool onOwnQueue() const;

    std::optional<platform::CaptureError> startStream(uint32_t displayID, uint32_t format, const std::string& name,
                                                      bool audio, std::string& problem);
    void makeCompressionSession(int64_t width, int64_t height, uint32_t pixelFormat);
    void drainPendingFrames();
    std::optional<PreparedFrame> prepareSample(const std::shared_ptr<platform::SampleBuffer>& sample);
    std::optional<PreparedFrame> prepareNextPendingFrame();
    bool encodePreparedFrame(const PreparedFrame& frame, std::optional<ZVVideoDeliveryStamp> scope, bool regular);
    void handleCompressionOutput(uint64_t token, int32_t status, uint32_t flags,
                                 const std::shared_ptr<platform::SampleBuffer>& sample);
    void reportCompressionFailure(int32_t status);
    void handleEncodedSample(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t generation, uint64_t revision);
    void sendEncodedSample(const std::shared_ptr<platform::SampleBuffer>& sample, bool keyFrame, uint64_t revision,
                           double arrivalMs);
    void videoSendCompleted(const ZVMediaVideoSendResult& result, uint64_t revision, bool keyFrame, size_t frameBytes);
    void reportVideoSendFailure(std::exception_ptr error);
    void handleScreenSample(const std::shared_ptr<platform::SampleBuffer>& sample);
    void updateInputGeometry(const platform::SampleAttachments& info, const platform::PixelBuffer& image);
    void deliverResumeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, ZVVideoDeliveryStamp stamp);
    void publishEncodeLatency(double milliseconds, uint64_t generation);
    // Takes a fresh capture for a wanted keyframe now, or arms a timer for when the gate opens.
    void fetchFreshFrameWhenDue();

    const ZVScreenEncoderPlatform platform_;
    const std::shared_ptr<ZVMediaSender> sender_;
    uint64_t videoGeneration_ = 0;
    const int64_t requestedWidth_;
    const int64_t requestedHeight_;
    const int64_t fps_;
    const int64_t configuredOutputRate_;
    const bool gpuDevice_;
    const int64_t displayIndex_;
    ZVCaptureCadence captureCadence_;
    std::shared_ptr<platform::DispatchQueue> captureQueue_;
    std::shared_ptr<platform::DispatchQueue> encodeQueue_;
    std::shared_ptr<platform::DispatchQueue> audioQueue_;
    std::shared_ptr<platform::DispatchQueue> metricsQueue_;
    ZVLatestFrameMailbox<std::shared_ptr<platform::SampleBuffer>> pendingFrames_;
    std::shared_ptr<ZVHostResumeFrameDriver> resumeFrames_;
    ZVEncodeTimingTracker encodeTiming_;
    std::unique_ptr<ZVAudioHostEncoder> audioEncoder_;
    ZVSoftwareBGRAColorStage softwareColorStage_;  // encode queue only
    std::optional<ZVInputFrameGeometry> lastCapturedInputGeometry_;  // capture queue only

    // Written only while start runs; read after it returned.
    int64_t actualWidth_ = 0;
    int64_t actualHeight_ = 0;
    std::string capturePixelFormat_ = "nv12";
    bool audioCaptureAvailable_ = false;
    int64_t nativeCaptureWidth_ = 0;
    int64_t nativeCaptureHeight_ = 0;

    std::atomic<bool> soundStopped_{false};
    std::mutex streamLock_;  // the stream and the diagnostics timer
    std::unique_ptr<platform::CaptureStream> stream_;
    std::unique_ptr<platform::DispatchTimer> diagnosticTimer_;

    mutable std::mutex stateLock_;
    // Guarded by stateLock_.
    int64_t requestedBitrateMbps_;
    bool compressionRetired_ = false;
    ZVVideoCodec codec_;
    bool automaticCodec_;
    bool codecResolved_ = false;
    std::shared_ptr<platform::CompressionSession> compression_;
    std::shared_ptr<platform::SampleBuffer> sampleBeforeSession_;  // the newest frame before compression_
    uint64_t lastCompleteSampleMs_ = 0;
    std::shared_ptr<ZVBGRAScaler> softwareScaler_;
    std::function<std::shared_ptr<ZVHostResumeFrameRequest>(std::function<void(const ZVResumeFrameResult&)>)>
        resumeFrameFactory_;
    std::optional<platform::MediaTime> resumePresentationFloor_;
    std::optional<platform::MediaTime> lastSubmittedPresentation_;
    std::optional<uint64_t> lastSubmissionNanoseconds_;
    std::optional<uint32_t> selectedDisplayID_;
    std::optional<ZVHostDisplayDescriptor> selectedDisplayDescriptor_;
    platform::Rect selectedDisplayBounds_;
    platform::ColorSpace::Ref selectedDisplayColorSpace_;
    std::optional<ZVInputFrameGeometry> capturedInputGeometry_;
    bool softwareEncodingActive_ = false;
    std::string encoderBackend_;
    ZVHostKeyframeState keyframeState_;
    bool freshFrameTimerArmed_ = false;
    bool reportedSourcePixels_ = false, reportedScalingFailure_ = false, reportedColorStageSelection_ = false,
         reportedColorStageFailure_ = false, reportedCaptureFrame_ = false, reportedEncodeFailure_ = false,
         reportedCompressionFailure_ = false, reportedCompressionOutput_ = false, reportedVideoSend_ = false,
         reportedVideoSendFailure_ = false;
    uint64_t encodedFrames_ = 0, sentKeyFrames_ = 0, capturedFrames_ = 0, compressedFrames_ = 0;
    uint64_t screenCallbacks_ = 0, completeScreenSamples_ = 0, rejectedScreenSamples_ = 0;
    std::optional<int64_t> lastScreenStatus_;
    int64_t reportedScreenStatuses_ = 0;
    double maximumEncodeCallMs_ = 0, maximumPrepareMs_ = 0;
    uint64_t lastVideoSendLogNanoseconds_ = 0;
    double captureMonitorStartedAt_ = 0;
    double captureRateWindowBeganAt_ = 0;
    uint64_t captureRateWindowBaseline_ = 0;
    bool captureWasLowCadence_ = false;
    double latestEncodeLatencyMilliseconds_ = 0;
    int32_t pendingNetworkFrames_ = 0;
    bool captureStoppedReported_ = false;
};

}  // namespace corvessa
