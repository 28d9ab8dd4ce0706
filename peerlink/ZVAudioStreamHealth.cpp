#include "peerlink/ZVAudioStreamHealth.h"

#include <array>
#include <limits>

namespace corvessa {

namespace {
constexpr std::array<ZVAudioStreamBoundary, 7> kBoundaries = {
    ZVAudioStreamBoundary::capture, ZVAudioStreamBoundary::encode, ZVAudioStreamBoundary::send,
    ZVAudioStreamBoundary::receive, ZVAudioStreamBoundary::decode, ZVAudioStreamBoundary::queue,
    ZVAudioStreamBoundary::play};
}  // namespace

std::string_view audioStreamBoundaryName(ZVAudioStreamBoundary boundary) {
    switch (boundary) {
        case ZVAudioStreamBoundary::capture: return "capture";
        case ZVAudioStreamBoundary::encode: return "encode";
        case ZVAudioStreamBoundary::send: return "send";
        case ZVAudioStreamBoundary::receive: return "receive";
        case ZVAudioStreamBoundary::decode: return "decode";
        case ZVAudioStreamBoundary::queue: return "queue";
        case ZVAudioStreamBoundary::play: return "play";
    }
    return "";
}

std::optional<ZVAudioStreamBoundary> audioStreamBoundaryFromName(std::string_view name) {
    for (auto boundary : kBoundaries) {
        if (audioStreamBoundaryName(boundary) == name) return boundary;
    }
    return std::nullopt;
}

uint16_t pcm16PeakMagnitude(std::span<const int16_t> samples) {
    uint32_t peak = 0;
    for (int16_t sample : samples) {
        uint32_t magnitude = sample < 0 ? uint32_t(-int32_t(sample)) : uint32_t(sample);
        if (magnitude > peak) peak = magnitude;
    }
    return uint16_t(peak);
}

void ZVAudioStreamHealth::markBoundary(ZVAudioStreamBoundary boundary) {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t& count = counters_[boundary];
    if (count != std::numeric_limits<uint64_t>::max()) ++count;
}

void ZVAudioStreamHealth::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    generation_ = generation_ == std::numeric_limits<uint64_t>::max() ? 1 : generation_ + 1;
    counters_.clear();
    peakPCM16_ = 0;
}

void ZVAudioStreamHealth::raisePeak(uint16_t peak) {
    std::lock_guard<std::mutex> guard(lock_);
    if (peak > peakPCM16_) peakPCM16_ = peak;
}

ZVAudioStreamHealth::Snapshot ZVAudioStreamHealth::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return Snapshot{generation_, counters_, peakPCM16_};
}

std::string ZVAudioStreamHealth::eventLine(uint64_t generation, uint16_t peakPCM16,
                                           const std::map<ZVAudioStreamBoundary, uint64_t>& counters) {
    std::string text = "{\"type\":\"audio-health\",\"generation\":" + std::to_string(generation);
    for (auto boundary : kBoundaries) {
        auto found = counters.find(boundary);
        text += ",\"";
        text += audioStreamBoundaryName(boundary);
        text += "\":";
        text += std::to_string(found == counters.end() ? 0 : found->second);
    }
    text += ",\"peakPCM16\":" + std::to_string(peakPCM16) + "}";
    return text;
}

}  // namespace corvessa
