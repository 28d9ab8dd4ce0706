#pragma once
// What the microphone bridge needs of a sink that plays 10 ms blocks into an output device.
#include <cstdint>
#include <optional>
#include <vector>

namespace corvessa {

struct ZVMicrophonePlayoutStats {
    uint64_t queuedSamples = 0;
    uint64_t targetSamples = 0;
    uint64_t underruns = 0;
    uint64_t trimmedSamples = 0;
    uint64_t overflowSamples = 0;
};

class ZVMicrophoneSinkBackend {
public:
    virtual ~ZVMicrophoneSinkBackend() = default;
    // Binds the sink to the device and starts playing; throws platform::OSStatusError when the
    // device cannot be used.
    virtual void start(uint32_t deviceID) = 0;
    virtual void stop() = 0;
    // Queues one 480-sample block; false while unbound.
    virtual bool push(const std::vector<int16_t>& block) = 0;
    // None while unbound.
    virtual std::optional<ZVMicrophonePlayoutStats> playoutStats() const = 0;
};

}  // namespace corvessa
