#include "client/media/ZVAudioPlayer.h"

namespace corvessa {

ZVAudioPlayer::ZVAudioPlayer(int64_t minimumBufferMs, int64_t maximumBufferMs)
    : minimumBufferMs_(minimumBufferMs), maximumBufferMs_(maximumBufferMs) {}

void ZVAudioPlayer::enqueuePacket(ZVByteView payload, bool muted) {
    (void)payload;
    (void)muted;
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopped_) ++packets_;
}

void ZVAudioPlayer::resetSequence() {}

ZVControllerAudioPlayoutStats ZVAudioPlayer::stats() const { return {}; }

void ZVAudioPlayer::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
}

bool ZVAudioPlayer::stopped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopped_;
}

uint64_t ZVAudioPlayer::packetsReceived() const {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_;
}

}  // namespace corvessa
