#include "platform/StreamAudioCapture.h"

namespace corvessa::platform {

std::unique_ptr<PulseAudioCapture> startStreamAudioCapture(const CaptureConfiguration& configuration,
                                                           std::weak_ptr<CaptureStreamOutput> output,
                                                           std::shared_ptr<DispatchQueue> queue, std::string& error) {
    return PulseAudioCapture::start(configuration.sampleRate, configuration.channelCount,
                                    [output, queue](std::shared_ptr<SampleBuffer> sample) {
                                        if (!queue) return;
                                        queue->async([output, sample] {
                                            if (auto target = output.lock()) {
                                                target->streamDidOutputSampleBuffer(sample, StreamOutputType::audio);
                                            }
                                        });
                                    },
                                    error);
}

}  // namespace corvessa::platform
