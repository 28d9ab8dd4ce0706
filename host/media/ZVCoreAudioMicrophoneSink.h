#pragma once
// The host's microphone sink. Until the playout lands it binds to the device and accepts no
// blocks, so the bridge reports the cable honestly while guest audio is not yet played.
#include <mutex>
#include <optional>

#include "host/media/ZVMicrophoneSinkBackend.h"

namespace corvessa {

class ZVCoreAudioMicrophoneSink final : public ZVMicrophoneSinkBackend {
public:
    void start(uint32_t deviceID) override;
    void stop() override;
    bool push(const std::vector<int16_t>& block) override;

private:
    std::mutex lock_;
    std::optional<uint32_t> device_;
};

}  // namespace corvessa
