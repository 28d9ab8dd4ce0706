#pragma once
// The controller's estimate of the bitrate the path carries, fed one stream sample a second: it
// caps the start by the first round trip, cuts on loss, queueing delay or stalls, holds after each
// change, recovers towards the rate it had before a cut and probes upwards while the path is clean.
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

    int64_t ceilingMbps = 3;
    double estimateMbps = 3;
    double baselineRttMs = 0;
    double lowestRttMs = 0;
    double congestedMbps = 0;
    double recoverMbps = 0;
    bool startCapRecovery = false;
    double limitMbps = 0;
    double carriedMbps = 0;
    uint32_t lastCongestedAt = 0;
    bool inEpisode = false;
    bool recovering = false;
    uint32_t lastDecreaseAt = 0;
    uint32_t lastChangeAt = 0;
    uint32_t repeatedCongestion = 0;
    bool decreased = false;
    bool increased = false;
    bool changed = false;
    uint32_t cleanSamples = 0;
    uint32_t badHistory = 0;
    bool startCapped = false;
    bool ready = false;
    uint32_t readyAt = 0;
    uint32_t settleAt = 0;
    ZVAdaptiveSettleCause settleCause = ZVAdaptiveSettleCause::none;
    ZVAdaptiveBitrateReason reason = ZVAdaptiveBitrateReason::none;
    ZVAdaptiveSettleCause ignoredCause = ZVAdaptiveSettleCause::none;

    // A new estimator at the recommended bitrate (at least 3).
    static ZVAdaptiveBitrate starting(int64_t recommendedMbps);

    // max(3, min(ceiling, floor(rate))).
    int64_t applied(double rate) const;
    int64_t appliedEstimate() const { return applied(estimateMbps); }
    void setCeiling(int64_t mbps);
    // Hold, decrease or increase; sets `reason` and `ignoredCause`.
    Action update(const ZVStreamSample& sample);
    // The session was established: samples count from one interval after now.
    void makeReady(uint32_t nowMs);

private:
    int64_t step(double rate) const;
    void noteChange(int64_t appliedBefore, uint32_t nowMs);
    Action increaseRules(const ZVStreamSample& sample, uint32_t now, double got, bool lowRtt, double decreaseHold);
};

}  // namespace corvessa
