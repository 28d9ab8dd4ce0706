#include "platform/AudioOutput.h"

namespace corvessa::platform {

void MemoryAudioOutput::setRenderBlock(RenderBlock block) {
    std::lock_guard<std::mutex> guard(lock_);
    block_ = std::move(block);
}

bool MemoryAudioOutput::start() {
    ++startAttempts_;
    if (!startSucceeds) return false;
    running_ = true;
    return true;
}

bool MemoryAudioOutput::hasRenderBlock() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<bool>(block_);
}

bool MemoryAudioOutput::render(float* left, float* right, size_t frames) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!block_) return false;
    block_(left, right, frames);
    return true;
}

}  // namespace corvessa::platform
