#pragma once
// The host's video path as its application builds it (capture of the default X display,
// conversion, screen encoder, video worker sending its batches through the host's sealed
// transport), for the glass-to-glass benchmark. Kept apart from the controller's headers: the
// two sides' platform headers each name their own pixel formats.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvessa {
class ZVSecureDatagramTransport;
class ZVMediaSender;
class ZVScreenEncoder;
}  // namespace corvessa

class RealHostPath {
public:
    struct Statistics {
        uint64_t sent = 0;               // frames whose last fragment went out
        uint64_t videoBytes = 0;         // the frames' bytes in fragments that left
        uint64_t parityBytes = 0;        // parity bytes that left with them
        uint64_t largestFrameBytes = 0;  // the first keyframe, as a rule
        std::vector<uint64_t> keyFrameBytes;
        std::vector<double> sentAfterMs;  // per frame: from its stamp until its last fragment left
        // Where that time went, per frame (ms): from the stamp until the capture queue had the
        // sample, from there until the encoder was given the picture, the encoder's call, from
        // its output until the first fragment left, and from the first fragment to the last.
        std::vector<double> toCaptureQueueMs, toEncoderMs, encodeMs, toFirstFragmentMs, fragmentsMs;
        bool direct = false;
    };

    // 1080p at 60 frames/s and 20 Mbit/s in H.264, or in HEVC when `hevc`; the worker paces as
    // the host does after measuring `roundTripMs`.
    RealHostPath(std::shared_ptr<corvessa::ZVSecureDatagramTransport> transport, double roundTripMs,
                 bool hevc = false);
    ~RealHostPath();
    void requestKeyframe(std::optional<uint8_t> reason);
    // What a controller that announced parity reports: the share of fragments lost.
    void setParityLoss(double lossFraction);
    // Stops capture and encoding; what was queued is still sent.
    void stop();
    Statistics statistics();

private:
    // The moments (uptime ns) one frame passed, under its 100 ns time stamp.
    struct Moments {
        uint64_t queued = 0, encodeStarted = 0, encoded = 0, firstSent = 0;
    };
    struct Sent {
        std::mutex lock;
        uint64_t frames = 0;
        uint64_t videoBytes = 0, parityBytes = 0;
        uint64_t largest = 0;
        std::vector<uint64_t> keyFrameBytes;
        std::vector<double> sentAfterMs;
        std::vector<double> toCaptureQueueMs, toEncoderMs, encodeMs, toFirstFragmentMs, fragmentsMs;
        std::map<uint64_t, Moments> moments;
    };
    class StampingCapture;
    class StampingEncoders;
    std::shared_ptr<corvessa::ZVMediaSender> sender_;
    std::shared_ptr<corvessa::ZVScreenEncoder> encoder_;
    bool direct_ = false;
    std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
};

// The private Xvfb as the process's display (the host captures the default display) and no
// sound server, so the capture runs without system audio. Empty when Xvfb is not available.
const std::string& hostBenchDisplay();

// The host's receive loop, as long as `receiving`: answers the controller's keyframe requests
// on the path that is running, if any.
std::thread answerKeyframeRequests(corvessa::ZVSecureDatagramTransport& host, std::atomic<RealHostPath*>& path,
                                   std::atomic<bool>& receiving);
