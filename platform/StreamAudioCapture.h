#pragma once
// The sound of a capture stream: the machine's own sound recorded at the stream's rate and
// channel count, each buffer handed to the stream's audio output on the queue it was added with.
#include <memory>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/PulseAudioCapture.h"
#include "platform/ScreenCapture.h"

namespace corvessa::platform {

// None and the error text when the sound server cannot be opened. Without a queue the buffers
// are dropped.
std::unique_ptr<PulseAudioCapture> startStreamAudioCapture(const CaptureConfiguration& configuration,
                                                           std::weak_ptr<CaptureStreamOutput> output,
                                                           std::shared_ptr<DispatchQueue> queue, std::string& error);

}  // namespace corvessa::platform
