#include "host/media/ZVMicrophoneHostPolicies.h"

#include <algorithm>
#include <cstdlib>

namespace corvessa {

bool ZVMicrophoneProbePolicy::shouldProbe(const ZVMicrophoneProbePolicy& policy, Trigger trigger, uint64_t now) {
    if (policy.state == State::ready) return false;
    uint64_t since = now >= policy.lastProbeAt ? now - policy.lastProbeAt : 0;
    if (policy.probed && since < kGuardMilliseconds) return false;
    switch (trigger) {
        case Trigger::audio:
            return policy.state == State::unknown;
        case Trigger::request:
            return true;
        case Trigger::tick:
            return policy.state == State::missing &&
                   (policy.devicesChanged || (!policy.watchingDevices && since >= kBackoffMilliseconds));
    }
    return false;
}

bool ZVMicrophoneBridgeStatusPolicy::takeDue(uint64_t now) {
    if (lastSentMilliseconds && now >= *lastSentMilliseconds && now - *lastSentMilliseconds < retryMilliseconds) {
        return false;
    }
    lastSentMilliseconds = now;
    return true;
}

void ZVMicrophoneBridgeSignalWindow::record(const ZVMicrophoneBlock& block) {
    if (blocks != UINT64_MAX) ++blocks;
    for (int16_t sample : block) peakPCM16 = std::max(peakPCM16, std::abs(int32_t(sample)));
}

ZVMicrophoneBlock concealedMicrophoneBlock(const ZVMicrophoneBlock& previous, uint32_t position) {
    ZVMicrophoneBlock block(kMicrophoneBlockSamples, 0);
    if (position > 0 || previous.size() != kMicrophoneBlockSamples) return block;
    const auto n = int32_t(kMicrophoneBlockSamples);
    for (int32_t i = 0; i < n; ++i) block[size_t(i)] = int16_t(previous[size_t(n - 1 - i)] * (n - i) / n);
    return block;
}

}  // namespace corvessa
