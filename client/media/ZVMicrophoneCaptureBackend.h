#pragma once
// The capture's source of samples: started on one input device by its UID, delivering 48 kHz
// mono chunks on a thread of the sound service's own, and stopped again.
#include <functional>
#include <string>

#include "client/media/ZVMicrophonePCMConverter.h"

namespace corvessa {

class ZVMicrophoneCaptureBackend {
public:
    using SampleCallback = std::function<void(const ZVMicrophoneSampleChunk&)>;
    virtual ~ZVMicrophoneCaptureBackend() = default;
    // A second start replaces the first. Throws platform::OSStatusError.
    virtual void start(const std::string& deviceUID, SampleCallback onSamples) = 0;
    // Idempotent; no callback starts once it returns.
    virtual void stop() = 0;
};

}  // namespace corvessa
