#pragma once
// The controller's video decoder: a bounded queue of complete frames drained on its own serial
// queue, the latest parameter sets kept per codec, a decoder session made again whenever the
// codec or the parameter sets need it, and every decoded picture handed to the presenter with the
// stream scope its frame was queued under. It keeps the counters the application reports.
//
// After a lost frame the stream goes on, whichever the codec, and the host's intra refresh heals
// the picture. libavcodec conceals a missing H.264 reference from the picture before: those
// pictures are shown, and counted as damaged until the next keyframe or the start of the second
// refresh wave after the loss. A frame handed up incomplete (slices lost on the way) is decoded
// with its missing slices concealed from the picture before, and shown the same way. libavcodec's
// HEVC decoder stands in grey for a missing reference, so HEVC pictures after a loss are decoded
// but not shown (the window keeps the last whole picture) until the next keyframe or two refresh
// periods of the host's (one second each, and HEVC marks no wave) after the lost frame. When the
// loss took a keyframe, libavcodec would hold the whole pictures that follow back as out of order
// until the next refresh wave; the decoder then restarts libavcodec's output and decodes them,
// but built on grey where the keyframe was, they are withheld like HEVC's until the stream has
// healed. So are the pictures after the stream's first keyframe when it came cut short (there is
// no picture before it to conceal its missing slices from). A frame the decoder refuses is
// skipped and ends the session; the next session shows nothing until the stream has recovered
// (libavcodec outputs an H.264 stream only from an IDR picture or a completed refresh), and for
// other codecs waits for a keyframe.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "client/media/ZVVideoDecodeQueue.h"
#include "client/media/ZVVideoFrameScope.h"
#include "client/media/ZVVideoFrameSink.h"
#include "common/Bytes.h"
#include "peerlink/ZVEncodedFrame.h"
#include "platform/DispatchQueue.h"
#include "platform/VideoDecoderSession.h"

namespace corvessa {

struct ZVVideoDecoderStatistics {
    uint64_t decodedFrames = 0;
    double decodeLatencyMs = 0;
    uint64_t decodeFailures = 0;
    int32_t lastDecodeStatus = 0;
    bool hardwareAccelerated = false;
    uint64_t presentedFrames = 0;
    uint64_t displayFailures = 0;
    bool usesCompatibilityRenderer = false;
    int64_t frameWidth = 0;
    int64_t frameHeight = 0;
    uint64_t sessionsCreated = 0;
    uint64_t parameterSetsAdopted = 0;
    uint64_t damagedFrames = 0;  // pictures handed to the presenter while a loss had not healed
    uint64_t withheldFrames = 0; // pictures decoded but not shown because a loss had not healed
};

// Whether the access unit (Annex B) carries a recovery point SEI message: where an encoder's
// intra refresh wave starts.
bool containsRecoveryPoint(ZVVideoCodec codec, std::span<const uint8_t> accessUnit);

// The submission number after `last`: it skips 0 when it wraps and every number still in flight.
uint64_t nextSubmissionNumber(uint64_t last, const std::function<bool(uint64_t)>& inFlight);

class ZVVideoDecoder : public std::enable_shared_from_this<ZVVideoDecoder> {
public:
    using Clock = std::function<uint64_t()>;

    // queue: the decode queue, or none to make one ("com.corvessa.video-decode").
    static std::shared_ptr<ZVVideoDecoder> create(std::shared_ptr<ZVVideoFrameSink> presenter, bool preferMetalRenderer,
                                                  std::shared_ptr<platform::DispatchQueue> queue, Clock nowNanoseconds);
    // Runs the shutdown first.
    ~ZVVideoDecoder();
    ZVVideoDecoder(const ZVVideoDecoder&) = delete;
    ZVVideoDecoder& operator=(const ZVVideoDecoder&) = delete;

    // Set once after construction, before frames arrive. Session created (codec, hardware) runs
    // on the decode queue; frame decoded (width, height) on the decoding thread for every picture,
    // before it goes to the presenter.
    std::function<void(ZVVideoCodec codec, bool hardware)> onSessionCreated;
    std::function<void(int width, int height)> onFrameDecoded;

    // Queues one complete frame; true when it was refused (the caller then waits for a key frame
    // and asks the host for one). Never waits for decoding.
    bool enqueue(ZVEncodedFrame frame, std::optional<ZVVideoFrameScope> scope);
    ZVVideoDecoderStatistics statistics() const;
    // Queued frames in the low 32 bits; bit 32 while the presenter holds an undisplayed picture.
    uint64_t backlog() const;
    // Reads and clears the latch that every decode failure sets.
    bool takeDecodeFailurePending();
    // The host's frame rate, which is its encoder's refresh period in frames (0: not known yet).
    // Any thread.
    void setRefreshPeriodFrames(uint32_t frames) { refreshPeriodFrames_.store(frames); }
    // Whether the last picture decoded was withheld until the stream heals (the window keeps the
    // last whole one). Any thread.
    bool withholdingUntilHealed() const { return withholding_.load(); }
    // Stops decoding for good: the session ends, the presenter is reset, the queue empties.
    void shutdown();

private:
    struct SubmittedFrame {
        uint64_t submittedAt = 0;
        std::optional<ZVVideoFrameScope> scope;
        bool damaged = false;
        bool withheld = false;  // decoded, not shown
    };
    // How long after a loss an HEVC stream without a keyframe is taken as healed by the refresh,
    // while the host's refresh period is not known: two periods at the host's usual rate.
    static constexpr uint64_t kHevcHealing100ns = 20'000'000;

    ZVVideoDecoder(std::shared_ptr<ZVVideoFrameSink> presenter, bool preferMetalRenderer,
                   std::shared_ptr<platform::DispatchQueue> queue, Clock nowNanoseconds);
    void drainQueue();
    void decode(const ZVEncodedFrame& frame, const std::optional<ZVVideoFrameScope>& scope);
    // Whether the refresh has swept the picture twice since the loss, this frame included.
    bool hevcRefreshHealed(uint64_t timestamp100ns) const;
    bool createSession(ZVVideoCodec codec, std::span<const uint8_t> accessUnit);
    void invalidateSession();
    std::optional<platform::VideoFormatDescription> makeFormatDescription(ZVVideoCodec codec,
                                                                          std::span<const uint8_t> accessUnit) const;
    void decompressionOutput(uint64_t submission, int status, std::shared_ptr<const platform::VideoImage> image,
                             int64_t timestamp100ns);
    void frameDecoded(std::shared_ptr<const platform::VideoImage> image, int64_t timestamp100ns, uint64_t submission);
    void recordFailure(int status);

    const std::shared_ptr<ZVVideoFrameSink> presenter_;
    const bool preferMetalRenderer_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const Clock nowNanoseconds_;

    // Decode queue only.
    std::unique_ptr<platform::VideoDecoderSession> session_;
    std::optional<ZVVideoCodec> codec_;
    std::optional<ZVBytes> h264SPS_, h264PPS_;
    std::optional<ZVBytes> hevcVPS_, hevcSPS_, hevcPPS_;
    std::optional<bool> rendererHardware_;
    bool damaged_ = false;             // a loss has not healed yet
    bool baseMissing_ = false;         // ...and took the picture the others build on
    bool wholeKeyFrameSeen_ = false;
    int refreshStartsSinceLoss_ = 0;
    uint64_t lossTimestamp100ns_ = 0;  // of the first frame after the loss
    uint64_t framesSinceLoss_ = 0;     // that reached the decoder, the first one after it included
    bool awaitKeyFrame_ = false;       // after a refusal, for codecs that cannot recover by themselves
    bool failedDuringDecode_ = false;  // the output reported a failure for the sample being decoded
    std::atomic<uint32_t> refreshPeriodFrames_{0};
    std::atomic<bool> withholding_{false};

    mutable std::mutex statsLock_;
    uint64_t decodedFrames_ = 0;
    double decodeLatencyMs_ = 0;
    uint64_t decodeFailures_ = 0;
    int32_t lastDecodeStatus_ = 0;
    bool decodeFailurePending_ = false;
    bool hardwareAccelerated_ = false;
    ZVVideoDecodeQueue pendingDecode_;
    bool decodeDrainScheduled_ = false;
    uint64_t nextSubmission_ = 0;
    std::map<uint64_t, SubmittedFrame> submittedFrames_;
    uint64_t sessionsCreated_ = 0;
    uint64_t parameterSetsAdopted_ = 0;
    uint64_t damagedFrames_ = 0;
    uint64_t withheldFrames_ = 0;
    bool shutDown_ = false;
};

}  // namespace corvessa
