#pragma once
// The texts of the control messages the host answers: resolution requests (kind 30), video pause
// requests (kind 50) and display descriptors (kind 36), and the decision whether a failed capture
// start is tried again. Stream-settings keys (kinds 32/33) are session/ZVStreamSettingsKey.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/media/ZVScreenEncoder.h"

namespace corvessa {

struct ZVHostResolutionRequest {
    int64_t width = 0;
    int64_t height = 0;
    int64_t rate = 0;
};
// "W x H @ R [;dpi [;gen=N [;fixed=1]]]", at most 96 bytes.
std::optional<ZVHostResolutionRequest> parseResolutionRequest(std::string_view text);
// The digits after the first ";gen=", when they fit in 32 bits.
std::optional<uint32_t> parseGenerationSuffix(std::string_view text);

struct ZVHostVideoPauseRequest {
    bool pause = false;
    uint32_t sequence = 0;
};
// "pause;seq=N" or "resume;seq=N", N 1..4294967295 without a leading zero.
std::optional<ZVHostVideoPauseRequest> parseVideoPauseRequest(std::string_view text);

// ";" "|" and control characters become spaces, runs of white space one space; "Display" if empty.
std::string cleanDisplayName(std::string_view name);
// "0" without a display, else "1;0|name|x|y|width|height|refresh|primary|virtual".
std::string displayDescriptorText(const std::optional<ZVHostDisplayDescriptor>& descriptor);

struct ZVCaptureStartupRecoveryDecision {
    bool shouldRetry = false;
    int64_t delayMilliseconds = 0;
    int64_t nextRetry = 0;
    bool shouldWakeDisplay = false;
};
// A missing display is tried again 40 times, 250 ms apart; the first retry wakes the display.
ZVCaptureStartupRecoveryDecision captureStartupRecoveryDecision(const std::exception& error, int64_t retry);

}  // namespace corvessa
