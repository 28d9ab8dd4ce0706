#pragma once
// The host's video path as its application builds it (capture of the default X display,
// conversion, screen encoder, video worker sending through the host's sealed transport), for the
// glass-to-glass benchmark. Kept apart from the controller's headers: the two sides' platform
// headers each name their own pixel formats.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvessa {
class ZVSecureDatagramTransport;
class ZVMediaSender;
class ZVScreenEncoder;
}  // namespace corvessa

class RealHostPath {
public:
    struct Statistics {
        uint64_t sent = 0;               // frames whose last fragment went out
        uint64_t largestFrameBytes = 0;  // the first keyframe, as a rule
        bool direct = false;
    };

    // 1080p at 60 frames/s and 20 Mbit/s; the worker paces as the host does after measuring
    // `roundTripMs`.
    RealHostPath(std::shared_ptr<corvessa::ZVSecureDatagramTransport> transport, double roundTripMs);
    ~RealHostPath();
    void requestKeyframe(std::optional<uint8_t> reason);
    // Stops capture and encoding; what was queued is still sent.
    void stop();
    Statistics statistics();

private:
    std::shared_ptr<corvessa::ZVMediaSender> sender_;
    std::shared_ptr<corvessa::ZVScreenEncoder> encoder_;
    bool direct_ = false;
    std::shared_ptr<std::atomic<uint64_t>> sent_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> largest_ = std::make_shared<std::atomic<uint64_t>>(0);
};
