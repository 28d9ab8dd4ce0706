#pragma once
// The outputs a capture stream hands its samples to, each on the queue it was added with, and the
// stream's sound: the machine's own sound recorded at the stream's rate and channel count.
#include <memory>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/PulseAudioCapture.h"
#include "platform/ScreenCapture.h"

namespace corvessa::platform {

struct CaptureStreamOutputs {
    std::weak_ptr<CaptureStreamOutput> screen, audio;
    std::shared_ptr<DispatchQueue> screenQueue, audioQueue;

    void add(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type, std::shared_ptr<DispatchQueue> queue);
    // Starts the sound, each buffer going to the audio output (dropped without an audio queue);
    // none and the error text when the sound server cannot be opened. `failed` hears of sound
    // that stops later.
    std::unique_ptr<PulseAudioCapture> startAudio(const CaptureConfiguration& configuration, std::string& error,
                                                  PulseAudioCapture::FailureHandler failed = nullptr) const;
};

}  // namespace corvessa::platform
