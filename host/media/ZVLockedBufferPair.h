#pragma once
// A source pixel buffer locked for reading and an output buffer locked for writing, for a stage
// that reads one into the other; whatever was locked is unlocked when the pair goes, the output
// first.
#include <cstdint>

#include "platform/PixelBuffer.h"

namespace corvessa {

class ZVLockedBufferPair {
public:
    // The output is tried only once the source is locked.
    ZVLockedBufferPair(platform::PixelBuffer& source, platform::PixelBuffer& output);
    ~ZVLockedBufferPair();
    ZVLockedBufferPair(const ZVLockedBufferPair&) = delete;
    ZVLockedBufferPair& operator=(const ZVLockedBufferPair&) = delete;

    // The statuses of the two locks (0 when locked).
    int32_t sourceStatus() const { return sourceStatus_; }
    int32_t outputStatus() const { return outputStatus_; }

private:
    platform::PixelBuffer& source_;
    platform::PixelBuffer& output_;
    int32_t sourceStatus_ = 0;
    int32_t outputStatus_ = -1;
};

}  // namespace corvessa
