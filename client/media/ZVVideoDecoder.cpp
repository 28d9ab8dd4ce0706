#include "client/media/ZVVideoDecoder.h"

namespace corvessa {

ZVVideoDecoderStatistics ZVVideoDecoder::statistics() const {
    std::lock_guard<std::mutex> guard(lock_);
    return statistics_;
}

ZVVideoDecoderBacklog ZVVideoDecoder::backlog() const { return {}; }

void ZVVideoDecoder::shutdown() {
    std::lock_guard<std::mutex> guard(lock_);
    shutDown_ = true;
}

bool ZVVideoDecoder::isShutDown() const {
    std::lock_guard<std::mutex> guard(lock_);
    return shutDown_;
}

}  // namespace corvessa
