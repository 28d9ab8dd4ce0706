#include "peerlink/ZVMediaPressureController.h"

#include <algorithm>
#include <cmath>

namespace corvessa {

namespace {
constexpr int noPressure = 7;  // a class that is never reported
constexpr int healthyToGrow = 3;
constexpr int healthyToUnpause = 5;
constexpr int severeToPause = 3;
constexpr int moderateToHalve = 2;
constexpr int windowStep = 8;
constexpr uint64_t fragmentBytes = 1129;
constexpr uint64_t fastestTrickleBytesPerSecond = 1250000000;
constexpr uint64_t rateWorthTrusting = 1048576;
}  // namespace

std::string_view mediaPressureReasonText(ZVMediaPressureReason reason) {
    switch (reason) {
        case ZVMediaPressureReason::automatic: return "automatic";
        case ZVMediaPressureReason::queue: return "queue";
        case ZVMediaPressureReason::media: return "media";
        case ZVMediaPressureReason::input: return "input";
        case ZVMediaPressureReason::heartbeat: return "heartbeat";
        case ZVMediaPressureReason::loss: return "loss";
        case ZVMediaPressureReason::rtt: return "rtt";
    }
    return "automatic";
}

ZVMediaPressureDecision ZVMediaPressureController::evaluate(const ZVMediaPressureReading& r) {
    auto decide = [&](int window, bool paused, int reason, uint64_t rate) {
        return ZVMediaPressureDecision{window, paused, r.mediaActive, ZVMediaPressureReason(reason), rate};
    };
    if (!r.bulkActive) {
        reset();
        return decide(normalWindow, false, 0, 0);
    }
    const double jitter = std::max(r.jitterMilliseconds, 0.0);
    const double base = r.baseMilliseconds;
    const double excess = (base > 0 && r.rttMilliseconds > base) ? r.rttMilliseconds - base : 0;
    const double severeLimit = std::min(200.0, std::max({100.0, 3 * base, 4 * jitter}));
    const double moderateLimit = std::min(100.0, std::max({15.0, std::min(base / 2, 60.0), 2 * jitter}));

    const double stall = r.stallAgeMilliseconds;
    const bool severeStall = stall != 0 && base + std::min(4 * jitter, 200.0) + 100 <= stall;
    const bool moderateStall = stall != 0 && base + std::min(2 * jitter, 100.0) + 50 <= stall;

    const double lost = double(std::max(r.retriedDelta, r.retransmittedDelta));
    const double loss = lost * 100 / std::max(1.0, double(r.acknowledgedDelta) + lost);
    // The path is judged by what the path shows: losses, round-trip growth, stalls and the
    // media's own queues. How much this side has queued, and for how long, is its own backlog
    // (a copy of a large file always has one); counting it as congestion shrank the window of
    // every long transfer to the minimum and kept it there.

    int severe = noPressure;
    if (r.heartbeatAgeMilliseconds >= 1000) severe = 4;
    else if (severeStall) severe = 3;
    else if (r.audioUnderrunDelta != 0) severe = 2;
    else if (r.mediaQueue > 2 || r.networkQueue > 2 || r.audioQueuedMilliseconds > 79) severe = 2;
    else if (loss >= 10) severe = 5;
    else if (excess >= severeLimit) severe = 6;

    int moderate = noPressure;
    if (moderateStall) moderate = 3;
    else if (r.mediaQueue != 0 || r.networkQueue != 0 || r.audioQueuedMilliseconds > 49) moderate = 2;
    else if (loss > 2) moderate = 5;
    else if (excess > moderateLimit) moderate = 6;

    if (!paused_) {
        if (severe != noPressure) {
            severeWindows_ += 1;
            moderateWindows_ = 0;
            healthyWindows_ = 0;
            if (severeWindows_ >= severeToPause) {
                paused_ = true;
                pausedAt_ = r.now;
            }
            return decide(fragmentWindow_, paused_, severe, 0);
        }
        severeWindows_ = 0;
        if (moderate != noPressure) {
            moderateWindows_ += 1;
            healthyWindows_ = 0;
            if (moderateWindows_ == moderateToHalve) {
                fragmentWindow_ = fragmentWindow_ < 2 * minimumWindow ? minimumWindow : fragmentWindow_ / 2;
                moderateWindows_ = 0;
            }
            if (fragmentWindow_ == minimumWindow) {
                if (moderateAtMinimumSince_ == 0) {
                    moderateAtMinimumSince_ = std::max<uint64_t>(r.now, 1);
                } else if (r.now >= moderateAtMinimumSince_ &&
                           r.now - moderateAtMinimumSince_ >= maximumPauseMilliseconds) {
                    paused_ = true;
                    pausedAt_ = r.now;
                    moderateAtMinimumSince_ = 0;
                }
            } else {
                moderateAtMinimumSince_ = 0;
            }
            return decide(fragmentWindow_, paused_, moderate, 0);
        }
        moderateAtMinimumSince_ = 0;
        moderateWindows_ = 0;
        healthyWindows_ += 1;
        if (healthyWindows_ >= healthyToGrow) {
            if (fragmentWindow_ <= normalWindow - 1) {
                // Back as fast as it was halved: a path healthy again carries the full window
                // within about a second and a half, not after thirty steps of 8.
                fragmentWindow_ = std::min(normalWindow, std::max(fragmentWindow_ + windowStep, 2 * fragmentWindow_));
                healthyWindows_ = 0;
            }
        }
        return decide(fragmentWindow_, false, 0, 0);
    }

    int reason = 0;
    if (severe == noPressure && moderate == noPressure) {
        healthyWindows_ += 1;
        if (healthyWindows_ >= healthyToUnpause) {
            paused_ = false;
            fragmentWindow_ = minimumWindow;
            severeWindows_ = moderateWindows_ = healthyWindows_ = 0;
            return decide(minimumWindow, false, 0, 0);
        }
    } else {
        healthyWindows_ = 0;
        reason = severe != noPressure ? severe : moderate;
        // With the peer silent nothing gets through anyway: stay fully paused.
        if (reason == 4) return decide(fragmentWindow_, true, 4, 0);
    }
    if (r.now < pausedAt_ || r.now - pausedAt_ < maximumPauseMilliseconds) return decide(fragmentWindow_, true, reason, 0);

    // After a full second the transfer trickles rather than starving outright.
    const bool pressure = excess > moderateLimit || loss > 2;
    const uint64_t measured = r.measuredBulkBytesPerSecond;
    uint64_t rate;
    if (measured == 0) {
        rate = trickleBytesPerSecond;
    } else if (measured <= 15) {
        rate = pressure ? 1 : trickleBytesPerSecond;
    } else {
        uint64_t share = std::min(measured, fastestTrickleBytesPerSecond) / 16;
        if (pressure) rate = std::min(share, trickleBytesPerSecond);
        else rate = measured >= rateWorthTrusting ? share : trickleBytesPerSecond;
    }
    int window = int(std::ceil(double(rate) / 100.0 / double(fragmentBytes)));
    window = std::max(minimumWindow, std::min(normalWindow, window));
    return decide(window, false, reason, rate);
}

}  // namespace corvessa
