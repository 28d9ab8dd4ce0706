#include "client/app/ZVPumpHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvessa {

namespace {

uint32_t clampToU32(uint64_t value) { return uint32_t(std::min<uint64_t>(value, UINT32_MAX)); }

}  // namespace

void ZVPingTimingWindow::record(uint64_t value, uint64_t sendDurationNs) {
    if (value == 0) return;
    if (entries_.size() >= capacity) entries_.pop_front();
    entries_.push_back({value, sendDurationNs});
    latestCounter_ = value;
}

std::optional<uint64_t> ZVPingTimingWindow::match(uint64_t value, uint64_t elapsedNs) {
    if (value == 0) return std::nullopt;
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.value == value; });
    if (found == entries_.end()) return std::nullopt;
    uint64_t sendDuration = found->sendDurationNs;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.value == value; }),
                   entries_.end());
    if (value != latestCounter_) return std::nullopt;
    return elapsedNs > sendDuration ? elapsedNs - sendDuration : 0;
}

std::string formatEncodeMilliseconds(std::optional<double> value) {
    if (!value || !std::isfinite(*value) || *value < 0) return "null";
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f", *value);  // the C locale: a point, never a comma
    return text;
}

std::optional<ZVStreamSample> ZVStreamSampler::take(const ZVMediaReceiverCounters& counters, uint64_t nowMs,
                                                    double renderedFps, double rttMs, bool transportAlive) {
    auto previous = previous_;
    uint64_t previousAt = previousAt_;
    previous_ = counters;
    previousAt_ = nowMs;
    if (!previous || counters.fragmentsReceived == 0) return std::nullopt;
    if (counters.videoBytes < previous->videoBytes || counters.fragmentsReceived < previous->fragmentsReceived ||
        counters.fragmentsLost < previous->fragmentsLost || counters.framesComplete < previous->framesComplete ||
        counters.framesLost < previous->framesLost) {
        return std::nullopt;
    }
    ZVStreamSample sample;
    sample.nowMs = uint32_t(nowMs);
    sample.intervalMs = clampToU32(nowMs >= previousAt ? nowMs - previousAt : 0);
    sample.fragmentsReceived = clampToU32(counters.fragmentsReceived - previous->fragmentsReceived);
    sample.fragmentsLost = clampToU32(counters.fragmentsLost - previous->fragmentsLost);
    sample.framesComplete = clampToU32(counters.framesComplete - previous->framesComplete);
    sample.framesLost = clampToU32(counters.framesLost - previous->framesLost);
    sample.videoBytes = counters.videoBytes - previous->videoBytes;
    sample.renderedFps = renderedFps;
    sample.rttMs = rttMs;
    sample.transportAlive = transportAlive;
    return sample;
}

}  // namespace corvessa
