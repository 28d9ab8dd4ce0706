#include "client/app/ZVPumpHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/EventLine.h"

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

std::string metricsEventJSON(const ZVMetricsSample& m) {
    auto number = [](const char* format, double value) {
        char text[64];
        std::snprintf(text, sizeof(text), format, value);
        return std::string(text);
    };
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    const auto& d = m.decoder;
    int64_t width = d.frameWidth >= 1 ? d.frameWidth : m.width;
    int64_t height = d.frameHeight >= 1 ? d.frameHeight : m.height;
    return "{\"type\":\"metrics\",\"fps\":" + number("%.3f", m.fps) +
           ",\"encodeMs\":" + formatEncodeMilliseconds(m.encodeMs) +
           ",\"decodeMs\":" + number("%.3f", d.decodeLatencyMs) + ",\"networkMs\":" + number("%.3f", m.networkMs) +
           ",\"codec\":\"" + (m.hevc ? "h265" : "h264") + "\",\"decoder\":\"" +
           (d.hardwareAccelerated ? "hardware" : "software") + "\",\"encoder\":" + escapeJSONString(m.remote.encoder) +
           ",\"hardwareEncoder\":" + flag(m.remote.hardwareEncoder) +
           ",\"hardwareEncoderKnown\":" + flag(m.remote.hardwareEncoderKnown) +
           ",\"remoteOutputWidth\":" + std::to_string(m.remote.remoteOutputWidth) +
           ",\"remoteOutputHeight\":" + std::to_string(m.remote.remoteOutputHeight) +
           ",\"remoteOutputRate\":" + std::to_string(m.remote.remoteOutputRate) +
           ",\"remoteMediaBackend\":" + escapeJSONString(m.remote.remoteMediaBackend) +
           ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           ",\"refreshRate\":" + std::to_string(m.refreshRate) + ",\"decodedFrames\":" + std::to_string(d.decodedFrames) +
           ",\"presentedFrames\":" + std::to_string(d.presentedFrames) +
           ",\"decodeFailures\":" + std::to_string(d.decodeFailures) +
           ",\"damagedFrames\":" + std::to_string(d.damagedFrames) +
           ",\"withheldFrames\":" + std::to_string(d.withheldFrames) +
           ",\"lostFrames\":" + std::to_string(m.video.framesLost) +
           ",\"recoveredFrames\":" + std::to_string(m.video.framesRecovered) +
           ",\"parityBytes\":" + std::to_string(m.video.parityBytes) +
           ",\"displayFailures\":" + std::to_string(d.displayFailures) +
           ",\"compatibilityRenderer\":" + flag(d.usesCompatibilityRenderer) +
           ",\"resourceFallback\":" + flag(m.resourceFallback) + ",\"fallbackReason\":\"" +
           (m.resourceFallback ? "throughput" : "none") + "\"}";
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
