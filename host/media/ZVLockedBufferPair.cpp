#include "host/media/ZVLockedBufferPair.h"

namespace corvessa {

ZVLockedBufferPair::ZVLockedBufferPair(platform::PixelBuffer& source, platform::PixelBuffer& output)
    : source_(source), output_(output) {
    sourceStatus_ = source_.lockBaseAddress(true);
    if (sourceStatus_ == 0) outputStatus_ = output_.lockBaseAddress(false);
}

ZVLockedBufferPair::~ZVLockedBufferPair() {
    if (outputStatus_ == 0) output_.unlockBaseAddress(false);
    if (sourceStatus_ == 0) source_.unlockBaseAddress(true);
}

}  // namespace corvessa
