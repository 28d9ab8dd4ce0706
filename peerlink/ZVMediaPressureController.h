#pragma once
// Decides how much bulk data the reliable data channel may send while media flows: the fragment
// window per pump (8 to 256), a full pause, a trickle rate after a long pause, and the reason.
// Severe pressure three evaluations running pauses; moderate pressure halves the window every
// second evaluation and pauses after a second at the minimum; health doubles the window back.
// Pressure is what the path and the media show, never the sender's own queue of bulk data.
#include <cstdint>
#include <string_view>

namespace corvessa {

enum class ZVMediaPressureReason : int { automatic = 0, queue = 1, media = 2, input = 3, heartbeat = 4, loss = 5, rtt = 6 };

std::string_view mediaPressureReasonText(ZVMediaPressureReason reason);

struct ZVMediaPressureDecision {
    int fragmentWindow = 256;
    bool paused = false;
    bool mediaActive = false;
    ZVMediaPressureReason reason = ZVMediaPressureReason::automatic;
    uint64_t bytesPerSecond = 0;
    bool operator==(const ZVMediaPressureDecision&) const = default;
};

// One evaluation's view of the link and the media.
struct ZVMediaPressureReading {
    uint64_t now = 0;
    bool mediaActive = false;
    double rttMilliseconds = 0;
    double baseMilliseconds = 0;
    uint64_t acknowledgedDelta = 0;
    uint64_t retriedDelta = 0;
    uint64_t retransmittedDelta = 0;
    uint64_t reliableQueueDepth = 0;
    uint32_t oldestReliableItemMilliseconds = 0;
    uint32_t mediaQueue = 0;
    uint32_t networkQueue = 0;
    uint32_t audioQueuedMilliseconds = 0;
    uint32_t audioUnderrunDelta = 0;
    uint32_t stallAgeMilliseconds = 0;
    uint32_t heartbeatAgeMilliseconds = 0;
    bool bulkActive = false;
    double jitterMilliseconds = 0;
    uint64_t measuredBulkBytesPerSecond = 0;
    ZVMediaPressureDecision decision;  // filled by the endpoint after evaluating
};

class ZVMediaPressureController {
public:
    static constexpr int normalWindow = 256;
    static constexpr int minimumWindow = 8;
    static constexpr uint64_t maximumPauseMilliseconds = 1000;
    static constexpr uint64_t trickleBytesPerSecond = 65536;

    ZVMediaPressureDecision evaluate(const ZVMediaPressureReading& reading);
    void reset() { *this = ZVMediaPressureController{}; }

    int fragmentWindow() const { return fragmentWindow_; }
    bool paused() const { return paused_; }

private:
    uint64_t moderateAtMinimumSince_ = 0;
    int fragmentWindow_ = normalWindow;
    int severeWindows_ = 0;
    int moderateWindows_ = 0;
    int healthyWindows_ = 0;
    bool paused_ = false;
    uint64_t pausedAt_ = 0;
};

}  // namespace corvessa
