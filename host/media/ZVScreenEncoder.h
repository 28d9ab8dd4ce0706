#pragma once
// One guest's screen encoder. Video capture and encoding arrive later; until then the encoder
// selects the main display when it starts (failing with socketFailure("no_display") when there
// is none, which the host retries), reports the size, rate and backend it would encode with,
// and keeps the keyframe state the host steers from the round trip. It sends no video yet.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "peerlink/ZVVideoCodec.h"
#include "platform/Display.h"

namespace corvessa {

using ZVHostDisplayDescriptor = platform::DisplayMode;

// The main display's descriptor, or none without a display.
std::optional<ZVHostDisplayDescriptor> describeMainDisplay();

struct ZVHostKeyframeState {
    double smoothedRTTMs = 0;
    double requestRTTMs = 0;
    bool priorityPending = false;
};

class ZVScreenEncoder {
public:
    struct Settings {
        int64_t requestedWidth = 0;  // 0: the display's size
        int64_t requestedHeight = 0;
        int64_t frameRate = 60;
        int64_t bitrateMbps = 10;
        ZVVideoCodec codec = ZVVideoCodec::h264;
        bool automaticCodec = false;
    };

    explicit ZVScreenEncoder(const Settings& settings);

    // Throws ZVWireError::socketFailure("no_display") when no display is available.
    void start();
    void stop();
    // True when the running encoder took the new bitrate without a restart.
    bool setBitrate(int64_t bitrateMbps);
    void requestKeyframe(std::optional<uint8_t> reason);
    void requestResumeFrame();

    // Guards the fields below and the keyframe state.
    std::mutex& lock() { return lock_; }
    ZVHostKeyframeState& keyframeStateLocked() { return keyframe_; }

    // After a successful start.
    int64_t actualWidth() const;
    int64_t actualHeight() const;
    int64_t configuredRate() const;
    ZVVideoCodec codec() const;
    std::string encoderBackend() const;  // "software": no hardware encoder on this platform
    std::string captureFormat() const;
    bool audioCapture() const;
    std::optional<ZVHostDisplayDescriptor> selectedDisplayLocked() const { return display_; }

    // Called when the display woke and the encoder must be rebuilt (set by the host).
    std::function<void()> captureWakeRecoveryHandler;

private:
    const Settings settings_;
    mutable std::mutex lock_;
    ZVHostKeyframeState keyframe_;
    std::optional<ZVHostDisplayDescriptor> display_;
    int64_t bitrateMbps_;
    bool running_ = false;
};

}  // namespace corvessa
