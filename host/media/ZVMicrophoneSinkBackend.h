#pragma once
// What the microphone bridge needs of a sink that plays 10 ms blocks into an output device.
#include <cstdint>
#include <vector>

namespace corvessa {

class ZVMicrophoneSinkBackend {
public:
    virtual ~ZVMicrophoneSinkBackend() = default;
    // Binds the sink to the device and starts playing; throws when the device cannot be used.
    virtual void start(uint32_t deviceID) = 0;
    virtual void stop() = 0;
    // Queues one 480-sample block; false while unbound or full.
    virtual bool push(const std::vector<int16_t>& block) = 0;
};

}  // namespace corvessa
