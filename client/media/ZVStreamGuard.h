#pragma once
// Watches the stream after the user changed its settings: a stream that collapses under the new
// settings asks for the last good ones back, one that stays healthy has them accepted. Inactive
// until the stream is presented; a plain value used with the stream policy on the main queue.
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/media/ZVStreamSample.h"

namespace corvessa {

enum class ZVStreamGuardVerdict : uint8_t { none, good, accept, revert };
std::string_view rawValue(ZVStreamGuardVerdict verdict);
std::optional<ZVStreamGuardVerdict> streamGuardVerdict(std::string_view text);

// An expected frame rate of 0 or less counts as 60; the frame-rate test only with fpsTest.
bool streamCollapsed(const ZVStreamSample& sample, double expectedFps, bool fpsTest);
bool streamHealthy(const ZVStreamSample& sample, double expectedFps, bool fpsTest);

struct ZVStreamGuard {
    bool active = false;
    bool haveGood = false;
    bool probation = false;
    bool collapseSeen = false;
    uint32_t probationStartedAt = 0;
    uint32_t healthySamples = 0;
    uint32_t collapseSamples = 0;
    uint32_t collapseTotal = 0;

    ZVStreamGuardVerdict step(const ZVStreamSample& sample, double expectedFps, bool fpsTest);
};

}  // namespace corvessa
