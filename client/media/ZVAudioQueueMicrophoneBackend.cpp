#include "client/media/ZVAudioQueueMicrophoneBackend.h"

#include "platform/OSStatusError.h"
#include "platform/PulseAudioCapture.h"

namespace corvessa {

ZVAudioQueueMicrophoneBackend::ZVAudioQueueMicrophoneBackend() = default;

ZVAudioQueueMicrophoneBackend::~ZVAudioQueueMicrophoneBackend() { stop(); }

void ZVAudioQueueMicrophoneBackend::start(const std::string& deviceUID, SampleCallback onSamples) {
    stop();
    auto recording = std::make_shared<Recording>();
    recording->onSamples = std::move(onSamples);
    platform::PulseAudioCapture::Source source;
    source.device = deviceUID;
    source.streamName = "microphone";
    source.float32 = false;
    source.sampleRate = 48000;
    source.channels = 1;
    source.framesPerBuffer = 480;
    std::weak_ptr<Recording> weakRecording = recording;
    std::string error;
    int status = 0;
    auto queue = platform::PulseAudioCapture::start(
        source,
        [this, weakRecording](std::shared_ptr<platform::SampleBuffer> buffer) {
            // The backend outlives every reading thread: stop joins it before the backend goes.
            auto current = weakRecording.lock();
            if (current && !buffer->audioBuffers.empty()) handleInputBuffer(current, buffer->audioBuffers.front());
        },
        error, &status);
    if (!queue) throw platform::OSStatusError(status);
    std::lock_guard<std::mutex> guard(lock_);
    queue_ = std::move(queue);
    recording_ = std::move(recording);
}

void ZVAudioQueueMicrophoneBackend::handleInputBuffer(const std::shared_ptr<Recording>& recording,
                                                      const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (recording_ != recording || !recording->onSamples) return;
    }
    if (bytes.size() < 2) return;
    ZVMicrophoneSampleChunk chunk;
    chunk.sampleRate = 48000;
    chunk.channels = 1;
    chunk.samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < chunk.samples.size(); ++i) {
        auto sample = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
        chunk.samples[i] = float(sample) / 32768.0f;
    }
    recording->onSamples(chunk);
}

void ZVAudioQueueMicrophoneBackend::stop() {
    std::unique_ptr<platform::PulseAudioCapture> queue;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue = std::move(queue_);
        recording_.reset();
    }
    if (queue) queue->stop();
}

}  // namespace corvessa
