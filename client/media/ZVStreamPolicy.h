#pragma once
// The stream policy as the application consults it: the settings it holds, the event texts it
// queues, its failure text and the stream guard's flags. Its decisions (adaptive bitrate, guard
// verdicts, start-up readiness) arrive with the media subsystem; until then it holds the launch
// settings and decides nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/media/ZVStreamSample.h"
#include "client/media/ZVStreamSettings.h"

namespace corvessa {

struct ZVStreamGuardFlags {
    bool probation = false;
    bool collapseSeen = false;
};

class ZVStreamPolicy {
public:
    ZVStreamPolicy(const ZVStreamSettings& launchSettings, int64_t localWidth, int64_t localHeight,
                   int64_t localRefreshRate, int64_t localDpi, std::string peerPlatform, int64_t startMs);

    // Main queue only, like everything here.
    std::vector<std::string> events;
    std::optional<std::string> failure;
    ZVStreamGuardFlags streamGuard;
    bool presented = false;
    bool established = false;

    const ZVStreamSettings& settings() const { return settings_; }
    const std::string& peerPlatform() const { return peerPlatform_; }

    void checkStartupTimeout(int64_t nowMs);
    // The decoder produced a picture of this size (its decode time as now).
    void noteDecodedSize(int64_t width, int64_t height, int64_t nowMs);
    // Decode times of the pictures since the last call. Until the start-up gate steers the
    // stream's start, the first decoded picture counts as a started stream.
    void noteFrameArrivals(const std::vector<int64_t>& arrivalsMs, int64_t nowMs);
    // The decoder (re)started for H.264 or HEVC, in hardware or not.
    void noteDecoderSupport(bool decodingHevc, bool hardware, int64_t nowMs);
    void evaluateThroughput(int64_t nowMs, double fps);
    // One second of stream counters (adaptive bitrate, stream guard, start-up readiness).
    void applyStreamSample(const ZVStreamSample& sample, int64_t nowMs);
    // The guard back to its initial state (no probation, nothing seen).
    void resetStreamGuard() { streamGuard = {}; }

private:
    ZVStreamSettings settings_;
    std::string peerPlatform_;
    int64_t startMs_;
};

}  // namespace corvessa
