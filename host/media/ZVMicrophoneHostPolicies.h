#pragma once
// The small pieces of state the host keeps about the guest's microphone: when to look for the
// virtual cable again, how often to tell the guest the bridge's status, the signal level of the
// blocks played since the last report, and what stands in for a block the network lost.
#include <cstdint>
#include <optional>

#include "session/ZVMicrophonePacket.h"

namespace corvessa {

struct ZVMicrophoneProbePolicy {
    enum class State : uint8_t { unknown, ready, missing };
    enum class Trigger : uint8_t { audio = 0, request = 2, tick = 3 };
    static constexpr uint64_t kGuardMilliseconds = 2000;
    static constexpr uint64_t kBackoffMilliseconds = 60000;

    State state = State::unknown;
    uint64_t lastProbeAt = 0;
    bool probed = false;
    bool devicesChanged = false;
    bool watchingDevices = false;

    // Whether a probe of this kind should run now.
    static bool shouldProbe(const ZVMicrophoneProbePolicy& policy, Trigger trigger, uint64_t now);
};

struct ZVMicrophoneBridgeStatusPolicy {
    uint64_t retryMilliseconds = 1000;
    std::optional<uint64_t> lastSentMilliseconds;

    // Whether a status report is due at now; marks it sent when it is.
    bool takeDue(uint64_t now);
};

struct ZVMicrophoneBridgeSignalWindow {
    uint64_t blocks = 0;
    int32_t peakPCM16 = 0;  // 0...32768

    void record(const ZVMicrophoneBlock& block);
};

// The block played in place of a lost one, `position` blocks into the loss: the first is the
// block before it played backwards, so that it goes on from that block's last sample, and faded
// to nothing; the later ones are silent. Never louder than what played before.
ZVMicrophoneBlock concealedMicrophoneBlock(const ZVMicrophoneBlock& previous, uint32_t position);

}  // namespace corvessa
