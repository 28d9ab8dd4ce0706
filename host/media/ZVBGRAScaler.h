#pragma once
// Scales a BGRA pixel buffer to the encoder's size (high-quality resampling) into buffers of
// its own bounded pool; a source already at that size is copied. The source's colour
// attachments travel with the result. One scale at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ImageScaler.h"
#include "platform/PixelBuffer.h"

namespace corvessa {

class ZVBGRAScalerError : public std::runtime_error {
public:
    enum class Kind {
        invalidDimensions,
        invalidMaximumBuffers,
        poolCreationFailed,
        unsupportedPixelFormat,
        allocationFailed,
        sourceLockFailed,
        destinationLockFailed,
        scaleFailed,
        invalidSourceLayout
    };
    ZVBGRAScalerError(Kind kind, std::string description) : std::runtime_error(std::move(description)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class ZVBGRAScaler {
public:
    // Throws ZVBGRAScalerError.
    ZVBGRAScaler(int64_t width, int64_t height, int64_t maximumBuffers);
    std::shared_ptr<platform::PixelBuffer> scale(const std::shared_ptr<platform::PixelBuffer>& source);

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }

private:
    int64_t width_;
    int64_t height_;
    int64_t maximumBuffers_;
    std::shared_ptr<platform::PixelBufferPool> pool_;
    std::mutex operationLock_;
    std::unique_ptr<platform::ImageScaler> resampler_;  // for the last source size
    int64_t resamplerWidth_ = 0;
    int64_t resamplerHeight_ = 0;
    bool resamplerMatches(const platform::PixelBuffer& source) const {
        return resamplerWidth_ == source.width() && resamplerHeight_ == source.height();
    }
};

// The colour attachment keys copied to a scaled buffer, in order.
const std::vector<std::string>& colorAttachmentKeys();

}  // namespace corvessa
