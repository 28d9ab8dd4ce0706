#pragma once
// The controller's estimate of the bitrate the path carries, fed one stream sample a second. It
// starts below what an unknown path is likely to carry and ramps up while the stream fills its
// budget and the path stays clean; a single sample whose loss stands out from the path's own
// background loss, whose round trip grew past the path's jitter, or that stalled cuts it at once.
// A rate that congested the path is remembered: the estimate recovers freely to just below it,
// and goes past it only in the smallest step, rarely (the wait doubling with each failure), and
// falls straight back to the rate it left when that probe meets congestion.
// The estimate stays at 3 Mbit/s or more, unless the path was measured to carry less: two seconds
// within four that lost a tenth of their fragments, or whose round trip grew by a whole queue,
// while less than 3 Mbit/s arrived, lower the bottom to what did arrive (1 Mbit/s at the lowest).
// A plain value used on the main queue with the stream policy.
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/media/ZVStreamSample.h"

namespace corvessa {

enum class ZVAdaptiveBitrateReason : uint8_t {
    none, startCap, loss, heavyLoss, queue, heavyQueue, stall, probe, ignored, recovery
};
std::string_view rawValue(ZVAdaptiveBitrateReason reason);
std::optional<ZVAdaptiveBitrateReason> adaptiveBitrateReason(std::string_view text);

enum class ZVAdaptiveSettleCause : uint8_t { none, startup, modeChange, streamConfig, decoderReset, pathChange };
std::string_view rawValue(ZVAdaptiveSettleCause cause);
std::optional<ZVAdaptiveSettleCause> adaptiveSettleCause(std::string_view text);

// Fragment loss of a sample and the fragment total it is taken over: 0 below 10 fragments.
struct ZVSampleLoss {
    double loss = 0;
    uint64_t total = 0;
};
ZVSampleLoss lossFraction(const ZVStreamSample& sample);
// Video Mbit/s received over the sample (an interval of 0 counts as 1000 ms).
double receivedMbps(const ZVStreamSample& sample);

struct ZVAdaptiveBitrate {
    enum Action : int { hold = 0, decrease = 1, increase = 2 };

    // Where an automatic bitrate starts on a path not yet measured: below what an ordinary
    // mobile or WAN path carries, and enough for a sharp desktop picture.
    static constexpr int64_t kStartMbps = 4;
    // The bottom of the estimate on a path not measured to carry less, and the lowest a path that
    // carries less takes it to.
    static constexpr int64_t kFloorMbps = 3;
    static constexpr int64_t kLowestMbps = 1;

    int64_t ceilingMbps = 3;
    double estimateMbps = 3;
    int64_t floorMbps = kFloorMbps;  // kFloorMbps, or lower once the path delivered less under congestion
    double baselineRttMs = 0;
    double lowestRttMs = 0;
    double jitterMs = 0;            // smoothed rise of the round trip above its baseline
    double previousRttMs = 0;
    double backgroundLoss = 0;      // smoothed fragment loss of the path, congestion or not
    bool lossMeasured = false;
    double congestedMbps = 0;       // the estimate when congestion was last met
    double limitMbps = 0;           // lowest rate lately met congestion at; 0 when none is known
    double safeMbps = 0;            // the rate before the last increase
    uint32_t lastCongestedAt = 0;
    uint32_t lastDecreaseAt = 0;
    uint32_t lastIncreaseAt = 0;
    uint32_t lastChangeAt = 0;
    uint32_t failedProbes = 0;      // 0...4: the wait before the next probe past the limit doubles
    bool probing = false;           // the last increase went past the limit (or found none)
    bool decreased = false;
    bool increased = false;
    bool changed = false;
    uint32_t cleanSamples = 0;
    uint32_t badHistory = 0;
    uint32_t slowHistory = 0;       // the last four judged seconds: bit set where one carried less than the bottom
    bool startCapped = false;
    bool ready = false;
    uint32_t readyAt = 0;
    uint32_t settleAt = 0;
    ZVAdaptiveSettleCause settleCause = ZVAdaptiveSettleCause::none;
    ZVAdaptiveBitrateReason reason = ZVAdaptiveBitrateReason::none;
    ZVAdaptiveSettleCause ignoredCause = ZVAdaptiveSettleCause::none;

    // A new estimator with the recommended bitrate as its ceiling (at least 3), starting at
    // kStartMbps or the ceiling when that is lower.
    static ZVAdaptiveBitrate starting(int64_t recommendedMbps);

    // max(floorMbps, min(ceiling, floor(rate))).
    int64_t applied(double rate) const;
    int64_t appliedEstimate() const { return applied(estimateMbps); }
    void setCeiling(int64_t mbps);
    // Hold, decrease or increase; sets `reason` and `ignoredCause`.
    Action update(const ZVStreamSample& sample);
    // The session was established: samples count from one interval after now.
    void makeReady(uint32_t nowMs);
    // The stream guard restored settings of at most `mbps`: the estimate goes no higher and
    // counts it as a cut made now.
    void restoreAtMost(double mbps, uint32_t nowMs);
    // The media moved to another path: what was learnt of the old one is forgotten (its lower
    // bottom too), and the estimate goes no higher than the start.
    void forgetPath();

    // The round-trip rise over the baseline that counts as a growing queue.
    double queueThresholdMs() const;
    // The sample loss that stands out from the path's background loss.
    double lossThreshold() const;

private:
    void noteChange(int64_t appliedBefore, uint32_t nowMs);
    Action decreaseRules(const ZVStreamSample& sample, uint32_t now, double got, double loss, double queueDelay,
                         bool stall, bool lossBad, bool queueBad, double changeHold);
    Action increaseRules(uint32_t now, double got, bool lowRtt, double changeHold);
};

}  // namespace corvessa
