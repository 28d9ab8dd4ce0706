#include "platform/SampleBuffer.h"

#include <cstring>

namespace corvessa::platform {

int32_t BlockBuffer::copyDataBytes(size_t offset, size_t length, uint8_t* destination) const {
    if (offset > bytes_.size() || length > bytes_.size() - offset) return -12700;
    if (length != 0) std::memcpy(destination, bytes_.data() + offset, length);
    return 0;
}

std::shared_ptr<SampleBuffer> SampleBuffer::copyWithPresentationTime(const MediaTime& time) const {
    auto copy = std::make_shared<SampleBuffer>(*this);
    copy->presentationTime = time;
    copy->duration = MediaTime::invalid();
    copy->decodeTime = MediaTime::invalid();
    return copy;
}

}  // namespace corvessa::platform
