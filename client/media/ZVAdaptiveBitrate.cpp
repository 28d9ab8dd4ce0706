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
    estimator.estimateMbps = double(estimator.ceilingMbps);
    return estimator;
}

int64_t ZVAdaptiveBitrate::applied(double rate) const {
    return std::max<int64_t>(3, std::min<int64_t>(ceilingMbps, int64_t(std::floor(rate + 0.000000001))));
}

int64_t ZVAdaptiveBitrate::step(double rate) const {
    return std::max<int64_t>(1, int64_t(std::ceil(0.15 * double(applied(rate)) - 0.000000001)));
}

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
    // Only an estimate that sat at the old ceiling, on a path never congested, follows it up.
    if (estimateMbps < double(old) || congestedMbps > 0) return;
    double target = double(ceiling);
    if (baselineRttMs > 0) target = std::min(double(ceiling), std::max(3.0, startCapFor(baselineRttMs)));
    estimateMbps = std::max(estimateMbps, target);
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
                recoverMbps = estimateMbps;
                startCapRecovery = true;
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
    const double changeHold = std::clamp((rtt > 0 ? rtt : baselineRttMs) + 1000.0, 1500.0, 4000.0);
    const double decreaseHold = std::max(3.0 * baselineRttMs, 3000.0);
    const bool recentlyChanged = !startCapSample && changed && double(since(now, lastChangeAt)) < changeHold;

    // This sample's signals.
    const double queueDelay = rtt > 0 && baselineRttMs > 0 ? rtt - baselineRttMs : 0;
    const bool queueBad = baselineRttMs > 0 && queueDelay >= std::max(80.0, baselineRttMs / 4);
    const auto [loss, total] = lossFraction(sample);
    const bool lossSignal = sample.fragmentsLost >= 3 && total >= 10 && loss >= 0.02;
    const bool lossBad = lossSignal && (!recentlyChanged || loss >= 0.1);
    const bool stall = sample.framesComplete == 0 && sample.fragmentsReceived >= 20;
    const bool clean = sample.framesComplete > 0 && loss < 0.005 && !queueBad;
    const double got = receivedMbps(sample);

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
        if (lossSignal || queueBad || stall) {
            ignoredCause = *ignoreCause;
            if (!startCapSample) reason = ZVAdaptiveBitrateReason::ignored;
        }
        return startCapSample ? decrease : hold;
    }

    const bool bad = lossBad || queueBad || stall;
    badHistory = (bad ? 1u : 0u) | ((badHistory & 0xFu) << 1);
    const bool congestion = bad && std::popcount(badHistory) >= (lowRtt ? 4 : 3);

    bool severe = false;
    bool heavy = false;
    bool lossType = false;
    if (lossBad && !queueBad) {
        severe = congestion && (loss >= 0.1 || stall);
        heavy = loss >= 0.1;
        lossType = true;
    } else if (lossBad && queueBad) {
        if (congestion && loss < 0.1) {
            severe = stall || queueDelay >= std::max(250.0, baselineRttMs);
        } else {
            severe = congestion;
            heavy = congestion || loss >= 0.1;
        }
        lossType = true;
    } else if (queueBad && congestion) {
        severe = stall || queueDelay >= std::max(250.0, baselineRttMs);
    } else if (stall && congestion) {
        severe = true;
    }

    const int64_t a = appliedEstimate();
    const int64_t s = step(estimateMbps);
    if (!congestion) {
        if (startCapSample) return decrease;
        cleanSamples = clean ? cleanSamples + 1 : 0;
        return increaseRules(sample, now, got, lowRtt, decreaseHold);
    }

    cleanSamples = 0;
    lastCongestedAt = now;
    if (!startCapSample && decreased) {
        double holdFor = severe ? changeHold : std::max(changeHold, decreaseHold);
        if (double(since(now, lastDecreaseAt)) < holdFor) return hold;
    }
    double target = severe ? std::max(estimateMbps * 0.6, got > 0 ? got * 0.8 : 0.0)
                           : std::max(estimateMbps * 0.75, got > 0 ? got * 0.9 : 0.0);
    target = std::min(target, double(a - s));
    const double next = std::max(3.0, target);
    if (estimateMbps <= next) return startCapSample ? decrease : hold;

    if (!inEpisode) {
        bool similar = congestedMbps > 0 && estimateMbps >= 0.75 * congestedMbps && estimateMbps <= 1.25 * congestedMbps;
        repeatedCongestion = similar ? std::min<uint32_t>(repeatedCongestion + 1, 3) : 0;
        congestedMbps = estimateMbps;
        limitMbps = estimateMbps;
        carriedMbps = 0;
    }
    // A path that lost most of a heavy burst says little about what it carries.
    bool burstCollapsed = heavy && got > 0 && got < (1 - loss) * estimateMbps * 0.6;
    if (!burstCollapsed) carriedMbps = carriedMbps > 0 ? std::min(carriedMbps, got * 0.9) : got * 0.9;
    inEpisode = true;
    recovering = false;
    recoverMbps = startCapRecovery ? estimateMbps : std::max(recoverMbps, estimateMbps);
    startCapRecovery = false;
    estimateMbps = next;
    lastDecreaseAt = now;
    decreased = true;
    noteChange(a, now);
    if (severe) {
        reason = stall ? ZVAdaptiveBitrateReason::stall
                       : heavy ? ZVAdaptiveBitrateReason::heavyLoss : ZVAdaptiveBitrateReason::heavyQueue;
    } else {
        reason = lossType ? ZVAdaptiveBitrateReason::loss : ZVAdaptiveBitrateReason::queue;
    }
    return decrease;
}

ZVAdaptiveBitrate::Action ZVAdaptiveBitrate::increaseRules(const ZVStreamSample& sample, uint32_t now, double got,
                                                           bool lowRtt, double decreaseHold) {
    (void)sample;
    const double backoff = double(1u << repeatedCongestion);
    if (limitMbps > 0 && double(since(now, lastCongestedAt)) >= 30000.0 * backoff) {
        limitMbps = 0;
        carriedMbps = 0;
    }
    uint32_t needed = lowRtt || recovering ? 3 : 5;
    if (cleanSamples < needed) return hold;
    if (estimateMbps >= double(ceilingMbps)) return hold;
    if (decreased) {
        double wait = std::max(lowRtt || recovering ? 3000.0 : 5000.0, 6.0 * baselineRttMs) * backoff;
        if (double(since(now, lastDecreaseAt)) < wait) return hold;
    }
    if (changed && double(since(now, lastChangeAt)) < decreaseHold) return hold;

    const int64_t a = appliedEstimate();
    const int64_t s = step(estimateMbps);
    const double t0 = std::min(double(ceilingMbps), recoverMbps);
    double t = t0;
    if (limitMbps > 0) t = std::min(t, 0.85 * limitMbps);
    if (carriedMbps > 0) t = std::min(t, carriedMbps);

    if (applied(t) > a && !(startCapRecovery && !lowRtt)) {
        double candidate = startCapRecovery ? t : std::max({estimateMbps + 1, estimateMbps * 1.25, double(a + s)});
        estimateMbps = std::min(candidate, t);
        increased = true;
        cleanSamples = 0;
        inEpisode = false;
        recovering = true;
        noteChange(a, now);
        if (estimateMbps >= t0) {
            recoverMbps = 0;
            startCapRecovery = false;
            recovering = false;
        } else if (estimateMbps >= t) {
            recovering = false;
        }
        reason = ZVAdaptiveBitrateReason::recovery;
        return increase;
    }

    // Probing: recovery has nothing left to give.
    if (!startCapRecovery && applied(t0) <= a) recoverMbps = 0;
    if (got < 0.6 * estimateMbps) return hold;
    if (limitMbps > 0) {
        double wait = std::max(10000.0, 6.0 * baselineRttMs) * backoff;
        if (cleanSamples < 10 || double(since(now, lastDecreaseAt)) < wait) return hold;
    }
    bool nearCongestion = congestedMbps > 0 && estimateMbps >= 0.85 * congestedMbps &&
                          estimateMbps <= 1.15 * congestedMbps;
    double candidate = nearCongestion ? std::max(estimateMbps + 1, estimateMbps * 1.05)
                                      : std::max({estimateMbps + 1, estimateMbps * 1.15, double(a + s)});
    double next = std::min(double(ceilingMbps), candidate);
    if (applied(next) - a < s && cleanSamples < 10) return hold;
    estimateMbps = next;
    increased = true;
    cleanSamples = 0;
    inEpisode = false;
    recovering = false;
    noteChange(a, now);
    reason = ZVAdaptiveBitrateReason::probe;
    return increase;
}

}  // namespace corvessa
