#include "host/media/ZVCoreAudioMicrophoneSink.h"

namespace corvessa {

void ZVCoreAudioMicrophoneSink::start(uint32_t deviceID) {
    std::lock_guard<std::mutex> guard(lock_);
    device_ = deviceID;
}

void ZVCoreAudioMicrophoneSink::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    device_.reset();
}

bool ZVCoreAudioMicrophoneSink::push(const std::vector<int16_t>&) { return false; }

}  // namespace corvessa
