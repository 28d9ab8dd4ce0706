#include "platform/CaptureStreamOutputs.h"

namespace corvessa::platform {

void CaptureStreamOutputs::add(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                               std::shared_ptr<DispatchQueue> queue) {
    if (type == StreamOutputType::screen) {
        screen = std::move(output);
        screenQueue = std::move(queue);
    } else {
        audio = std::move(output);
        audioQueue = std::move(queue);
    }
}

std::unique_ptr<PulseAudioCapture> CaptureStreamOutputs::startAudio(const CaptureConfiguration& configuration,
                                                                    std::string& error,
                                                                    PulseAudioCapture::FailureHandler failed) const {
    return PulseAudioCapture::start(configuration.sampleRate, configuration.channelCount,
                                    [output = audio, queue = audioQueue](std::shared_ptr<SampleBuffer> sample) {
                                        if (!queue) return;
                                        queue->async([output, sample] {
                                            if (auto target = output.lock()) {
                                                target->streamDidOutputSampleBuffer(sample, StreamOutputType::audio);
                                            }
                                        });
                                    },
                                    error, std::move(failed));
}

}  // namespace corvessa::platform
