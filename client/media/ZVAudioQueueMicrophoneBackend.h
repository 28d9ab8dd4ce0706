#pragma once
// The controller's microphone capture queue: one PulseAudio recording stream on the chosen
// source, 48 kHz mono signed 16-bit in buffers of 480 samples, read on a thread of its own.
#include <memory>
#include <mutex>
#include <vector>

#include "client/media/ZVMicrophoneCaptureBackend.h"

namespace corvessa::platform {
class PulseAudioCapture;
}

namespace corvessa {

class ZVAudioQueueMicrophoneBackend final : public ZVMicrophoneCaptureBackend {
public:
    ZVAudioQueueMicrophoneBackend();
    ~ZVAudioQueueMicrophoneBackend() override;
    void start(const std::string& deviceUID, SampleCallback onSamples) override;
    void stop() override;

private:
    // One running recording and what it delivers to; a buffer from a recording that is no
    // longer the stored one is not delivered.
    struct Recording {
        SampleCallback onSamples;
    };
    // Interleaved little-endian 16-bit samples from the recording's thread.
    void handleInputBuffer(const std::shared_ptr<Recording>& recording, const std::vector<uint8_t>& bytes);

    std::mutex lock_;
    std::unique_ptr<platform::PulseAudioCapture> queue_;
    std::shared_ptr<Recording> recording_;
};

}  // namespace corvessa
