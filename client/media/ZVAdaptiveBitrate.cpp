#include "client/media/ZVAdaptiveBitrate.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corvessa {

namespace {

constexpr std::string_view kReasonNames[] = {"none",        "start-cap", "loss",  "heavy-loss", "queue",
                                             "heavy-queue", "stall",     "probe", "ignored",    "recovery"};
constexpr std::string_view kCauseNames[] = {"none",          "startup",        "mode-change",
                                            "stream-config", "decoder-reset", "path-change"};

// The start cap for a round trip: 2000 / rtt Mbit/s, but 20 on paths of 15 ms or more where
// that would be above 20.
double startCapFor(double rttMs) {
    double cap = 2000.0 / rttMs;
    if (cap > 20 && rttMs >= 15) cap = 20;
    return cap;
}

uint32_t since(uint32_t now, uint32_t then) { return now - then; }

}  // namespace

std::string_view rawValue(ZVAdaptiveBitrateReason reason) { return kReasonNames[size_t(reason)]; }

std::optional<ZVAdaptiveBitrateReason> adaptiveBitrateReason(std::string_view text) {
    for (size_t i = 0; i < std::size(kReasonNames); ++i) {
        if (kReasonNames[i] == text) return ZVAdaptiveBitrateReason(i);
    }
    return std::nullopt;
}

std::string_view rawValue(ZVAdaptiveSettleCause cause) { return kCauseNames[size_t(cause)]; }

std::optional<ZVAdaptiveSettleCause> adaptiveSettleCause(std::string_view text) {
    for (size_t i = 0; i < std::size(kCauseNames); ++i) {
        if (kCauseNames[i] == text) return ZVAdaptiveSettleCause(i);
    }
    return std::nullopt;
}

ZVSampleLoss lossFraction(const ZVStreamSample& sample) {
    uint64_t total = uint64_t(sample.fragmentsLost) + uint64_t(sample.fragmentsReceived);
    if (total < 10) return {0, total};
    double divisor = total >= 4294967296ull ? 4294967295.0 : double(total);
    return {double(sample.fragmentsLost) / divisor, total};
}

double receivedMbps(const ZVStreamSample& sample) {
    double interval = sample.intervalMs == 0 ? 1000.0 : double(sample.intervalMs);
    return double(sample.videoBytes) * 8.0 / (interval * 1000.0);
}

ZVAdaptiveBitrate ZVAdaptiveBitrate::starting(int64_t recommendedMbps) {
    ZVAdaptiveBitrate estimator;
    estimator.ceilingMbps = std::max<int64_t>(3, recommendedMbps);
    estimator.estimateMbps = double(std::min(estimator.ceilingMbps, kStartMbps));
    return estimator;
}

int64_t ZVAdaptiveBitrate::applied(double rate) const {
    return std::max<int64_t>(floorMbps, std::min<int64_t>(ceilingMbps, int64_t(std::floor(rate + 0.000000001))));
}

double ZVAdaptiveBitrate::queueThresholdMs() const {
    // Past the path's own jitter and a quarter of its round trip; 80 ms of queue always counts.
    return std::clamp(std::max({25.0, baselineRttMs / 4, 3 * jitterMs + 10}), 25.0, 80.0);
}

double ZVAdaptiveBitrate::lossThreshold() const { return std::max(0.02, 2 * backgroundLoss + 0.01); }

void ZVAdaptiveBitrate::noteChange(int64_t appliedBefore, uint32_t nowMs) {
    if (appliedEstimate() == appliedBefore) return;
    lastChangeAt = nowMs;
    changed = true;
}

void ZVAdaptiveBitrate::makeReady(uint32_t nowMs) {
    if (ready) return;
    ready = true;
    readyAt = nowMs;
}

void ZVAdaptiveBitrate::setCeiling(int64_t mbps) {
    int64_t ceiling = std::max<int64_t>(3, mbps);
    if (ceiling == ceilingMbps) return;
    int64_t old = ceilingMbps;
    ceilingMbps = ceiling;
    if (estimateMbps > double(ceiling)) {
        estimateMbps = double(ceiling);
        return;
    }
    // Only an estimate that the old ceiling held below the start, before anything was measured,
    // follows it up, and only as far as the start; the ramp takes it further.
    if (estimateMbps < double(old) || decreased || increased) return;
    estimateMbps = std::max(estimateMbps, double(std::min(ceiling, kStartMbps)));
}

void ZVAdaptiveBitrate::restoreAtMost(double mbps, uint32_t nowMs) {
    estimateMbps = std::min(estimateMbps, std::max(3.0, mbps));
    decreased = true;
    lastDecreaseAt = lastChangeAt = nowMs;
    changed = true;
    cleanSamples = 0;
    badHistory = 0;
    safeMbps = 0;
    probing = false;
}

void ZVAdaptiveBitrate::forgetPath() {
    cleanSamples = 0;
    badHistory = 0;
    baselineRttMs = 0;
    lowestRttMs = 0;
    jitterMs = 0;
    previousRttMs = 0;
    backgroundLoss = 0;
    lossMeasured = false;
    limitMbps = 0;
    safeMbps = 0;
    failedProbes = 0;
    probing = false;
    floorMbps = kFloorMbps;
    slowHistory = 0;
    estimateMbps = std::max(estimateMbps, double(kFloorMbps));
    if (estimateMbps > double(kStartMbps)) {
        estimateMbps = std::max(3.0, double(std::min(ceilingMbps, kStartMbps)));
        decreased = true;
    }
}

ZVAdaptiveBitrate::Action ZVAdaptiveBitrate::update(const ZVStreamSample& sample) {
    const uint32_t now = sample.nowMs;
    reason = ZVAdaptiveBitrateReason::none;
    ignoredCause = ZVAdaptiveSettleCause::none;
    if (!sample.transportAlive) {
        cleanSamples = 0;
        badHistory = 0;
        return hold;
    }

    // Round trip: the baseline follows lower samples at once and rises slowly.
    double rtt = std::isfinite(sample.rttMs) ? sample.rttMs : 0;
    if (rtt > 0) {
        if (baselineRttMs > 0 && baselineRttMs <= rtt) {
            baselineRttMs += 0.02 * (rtt - baselineRttMs);
        } else {
            baselineRttMs = rtt;
        }
        if (lowestRttMs <= 0 || lowestRttMs > rtt) lowestRttMs = rtt;
    }
    bool startCapSample = false;
    if (rtt > 0 && !startCapped) {
        startCapped = true;
        if (!decreased && !increased) {
            double cap = std::max(3.0, startCapFor(rtt));
            if (estimateMbps > cap) {
                int64_t before = appliedEstimate();
                estimateMbps = cap;
                lastDecreaseAt = now;
                decreased = true;
                noteChange(before, now);
                cleanSamples = 0;
                badHistory = 0;
                reason = ZVAdaptiveBitrateReason::startCap;
                startCapSample = true;
            }
        }
    }
    const bool lowRtt = lowestRttMs > 0 && lowestRttMs < 15;
    // A change reaches the host within a round trip of an empty queue (requests travel against the
    // video), and shows in the next whole sample.
    const double changeHold = std::clamp((baselineRttMs > 0 ? baselineRttMs : rtt) + 1000.0, 1500.0, 4000.0);

    // This sample's signals, judged against what the path showed so far.
    const double queueDelay = rtt > 0 && baselineRttMs > 0 ? rtt - baselineRttMs : 0;
    // A queue that only drains after a cut (its delay shrinking) is not a new sign.
    const bool draining = decreased && rtt > 0 && previousRttMs > 0 && rtt < previousRttMs - 5 &&
                          double(since(now, lastDecreaseAt)) < 4 * changeHold;
    // Nor is a queue while the stream sends far less than its budget: a cut would not shorten it
    // (the round trip of a busy machine wanders too).
    const bool queueBad = baselineRttMs > 0 && queueDelay >= queueThresholdMs() && !draining &&
                          receivedMbps(sample) >= 0.5 * estimateMbps;
    const auto [loss, total] = lossFraction(sample);
    // Loss past the threshold, and more than the path's own loss gives by chance (three standard
    // deviations: a slow stream counts few fragments, and a handful more lost means little).
    const double chance = backgroundLoss * double(total) +
                          3 * std::sqrt(double(total) * std::max(backgroundLoss, 0.005));
    const bool lossBad =
        sample.fragmentsLost >= 3 && total >= 10 && loss >= lossThreshold() && double(sample.fragmentsLost) >= chance;
    const bool stall = sample.framesComplete == 0 && sample.fragmentsReceived >= 20;
    const bool clean = sample.framesComplete > 0 && !queueBad && loss <= std::max(0.005, 1.5 * backgroundLoss + 0.005);
    const double got = receivedMbps(sample);

    // What the path does by itself: its loss, learnt from the samples whose loss did not stand
    // out (so loss of 2% or more from the start counts as congestion, as does loss that begins
    // suddenly), and how far its round trip wanders.
    if (total >= 50 && !lossBad) {
        backgroundLoss += 0.1 * (loss - backgroundLoss);
        lossMeasured = true;
    }
    if (rtt > 0) {
        jitterMs += 0.125 * (std::min(std::max(queueDelay, 0.0), 80.0) - jitterMs);
        previousRttMs = rtt;
    }

    // Samples right after readiness or a disturbance only count their clean runs.
    const uint32_t interval = sample.intervalMs == 0 ? 1000 : sample.intervalMs;
    std::optional<ZVAdaptiveSettleCause> ignoreCause;
    if (!ready || since(now, readyAt) < interval) {
        ignoreCause = ZVAdaptiveSettleCause::startup;
    } else if (settleCause != ZVAdaptiveSettleCause::none && uint64_t(since(now, settleAt)) < uint64_t(interval) + 2000) {
        ignoreCause = settleCause;
    }
    if (ignoreCause) {
        badHistory = 0;
        cleanSamples = clean && !startCapSample ? cleanSamples + 1 : 0;
        if (lossBad || queueBad || stall) {
            ignoredCause = *ignoreCause;
            if (!startCapSample) reason = ZVAdaptiveBitrateReason::ignored;
        }
        return startCapSample ? decrease : hold;
    }
    if (startCapSample) return decrease;

    const bool bad = lossBad || queueBad || stall;
    badHistory = (bad ? 1u : 0u) | ((badHistory & 0xFu) << 1);
    // A second that shows the path carrying less than the bottom: overrun beyond doubt (a tenth
    // lost, or the round trip grown by a whole queue while the stream filled half its budget;
    // not a loss that may be the path's own, nor a stall a moment's outage gives) while less than
    // the bottom arrived.
    const bool overrun = (lossBad && loss >= 0.1) || (queueBad && queueDelay >= std::max(250.0, baselineRttMs));
    slowHistory = (overrun && got > 0 && got < double(floorMbps) ? 1u : 0u) | ((slowHistory & 0x7u) << 1);
    if (!bad) {
        cleanSamples = clean ? cleanSamples + 1 : 0;
        return increaseRules(now, got, lowRtt, changeHold);
    }
    cleanSamples = 0;
    return decreaseRules(sample, now, got, loss, queueDelay, stall, lossBad, queueBad, changeHold);
}

namespace {

// How long after an increase congestion counts as its doing.
double probeWindowMs(double changeHold) { return std::max(3000.0, 2 * changeHold); }

}  // namespace

ZVAdaptiveBitrate::Action ZVAdaptiveBitrate::decreaseRules(const ZVStreamSample& sample, uint32_t now, double got,
                                                           double loss, double queueDelay, bool stall, bool lossBad,
                                                           bool queueBad, double changeHold) {
    (void)sample;
    lastCongestedAt = now;
    // The last cut is still on its way to the host, or its effect not yet measured.
    if (decreased && double(since(now, lastDecreaseAt)) < changeHold) return hold;

    const int64_t a = appliedEstimate();
    const bool severe = stall || (lossBad && loss >= 0.1) || queueDelay >= std::max(250.0, baselineRttMs);
    const bool failedProbe = increased && safeMbps > 0 && safeMbps < estimateMbps &&
                             double(since(now, lastIncreaseAt)) < probeWindowMs(changeHold);
    double target;
    if (failedProbe) {
        // The rate before the increase was carried cleanly: back to it, and wait longer before
        // trying past it again.
        target = safeMbps;
        if (probing) failedProbes = std::min<uint32_t>(failedProbes + 1, 4);
    } else {
        const int64_t s = std::max<int64_t>(1, int64_t(std::ceil(0.15 * double(a) - 0.000000001)));
        target = severe ? std::max(estimateMbps * 0.6, got > 0 ? got * 0.8 : 0.0)
                        : std::max(estimateMbps * 0.75, got > 0 ? got * 0.9 : 0.0);
        target = std::min(target, double(a - s));
    }
    // A path that showed twice within four seconds, this second among them, that it carries less
    // than the bottom: the bottom goes down to what arrived, so that the stream can fit it, and
    // what arrived is the limit that the bitrate recovers to just below.
    if ((slowHistory & 1u) && std::popcount(slowHistory) >= 2 && target < double(floorMbps)) {
        floorMbps = std::max<int64_t>(kLowestMbps, std::min<int64_t>(floorMbps, int64_t(std::floor(0.9 * got))));
        limitMbps = limitMbps > 0 ? std::min(limitMbps, got) : got;
    }
    const double next = std::max(double(floorMbps), target);
    if (estimateMbps <= next) return hold;

    congestedMbps = estimateMbps;
    limitMbps = limitMbps > 0 ? std::min(limitMbps, estimateMbps) : estimateMbps;
    probing = false;
    safeMbps = 0;
    estimateMbps = next;
    lastDecreaseAt = now;
    decreased = true;
    noteChange(a, now);
    if (severe) {
        reason = stall ? ZVAdaptiveBitrateReason::stall
                       : lossBad && loss >= 0.1 ? ZVAdaptiveBitrateReason::heavyLoss
                                                : ZVAdaptiveBitrateReason::heavyQueue;
    } else {
        reason = lossBad || !queueBad ? ZVAdaptiveBitrateReason::loss : ZVAdaptiveBitrateReason::queue;
    }
    return decrease;
}

ZVAdaptiveBitrate::Action ZVAdaptiveBitrate::increaseRules(uint32_t now, double got, bool lowRtt, double changeHold) {
    // A probe that met no congestion for a whole window: the path carries it.
    if (probing && double(since(now, lastIncreaseAt)) >= probeWindowMs(changeHold)) {
        probing = false;
        failedProbes = 0;
        if (limitMbps > 0 && estimateMbps >= limitMbps) limitMbps = 0;
    }
    // Each change is judged on samples taken wholly after it.
    if (cleanSamples < (lowRtt ? 1u : 2u)) return hold;
    if (estimateMbps >= double(ceilingMbps)) return hold;
    // A stream that leaves much of its budget unused says nothing about what the path carries
    // beyond the rate that met congestion; below it the bitrate recovers all the same.
    const bool fillsBudget = got >= 0.6 * estimateMbps;

    const int64_t a = appliedEstimate();
    double next;
    bool pastLimit;
    if (limitMbps <= 0) {
        if (!fillsBudget) return hold;
        next = std::max(estimateMbps + 1, estimateMbps * (lowRtt ? 1.5 : 1.25));
        pastLimit = true;
    } else if (const double below = 0.85 * limitMbps; applied(below) > a) {
        next = std::min(std::max(estimateMbps + 1, estimateMbps * 1.25), below);
        pastLimit = false;
    } else {
        // Past the rate that congested the path: the smallest step, one at a time (the last one
        // must have held for a whole window first), after a wait that doubles with each probe
        // that failed. A stream that leaves its budget unused (a slow machine encodes fewer
        // frames) tries only after twice the wait: the congestion may have been the path's.
        const double wait = 30000.0 * double(1u << failedProbes);
        if (probing || double(since(now, lastCongestedAt)) < (fillsBudget ? wait : 2 * wait)) return hold;
        next = double(a + 1);
        pastLimit = true;
    }
    next = std::min(double(ceilingMbps), next);
    if (applied(next) <= a) return hold;
    safeMbps = double(a);
    estimateMbps = next;
    increased = true;
    lastIncreaseAt = now;
    cleanSamples = 0;
    probing = pastLimit;
    noteChange(a, now);
    reason = pastLimit ? ZVAdaptiveBitrateReason::probe : ZVAdaptiveBitrateReason::recovery;
    return increase;
}

}  // namespace corvessa
