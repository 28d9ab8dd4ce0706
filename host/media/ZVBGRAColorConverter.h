#pragma once
// Converts BGRA buffers of one size from their source colour space to another (sRGB for the
// software encoder) into buffers of its own pool of three; and the per-frame colour stage that
// decides whether a frame needs conversion and keeps one converter cached.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/ColorSpace.h"
#include "platform/PixelBuffer.h"

namespace corvessa {

class ZVBGRAColorConverterError : public std::runtime_error {
public:
    enum class Kind {
        invalidDimensions,
        invalidMaximumBuffers,
        poolCreationFailed,
        converterCreationFailed,
        unsupportedPixelFormat,
        allocationFailed,
        sourceLockFailed,
        destinationLockFailed,
        unsafeScratchSize,
        conversionFailed,
        invalidSourceLayout
    };
    ZVBGRAColorConverterError(Kind kind, std::string description)
        : std::runtime_error(std::move(description)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class ZVBGRAColorConverter {
public:
    static constexpr int64_t kBuffers = 3;

    // Throws ZVBGRAColorConverterError.
    ZVBGRAColorConverter(int64_t width, int64_t height, platform::ColorSpace::Ref source,
                         platform::ColorSpace::Ref destination);
    std::shared_ptr<platform::PixelBuffer> convert(const std::shared_ptr<platform::PixelBuffer>& source);

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }

private:
    int64_t width_;
    int64_t height_;
    platform::ColorSpace::Ref sourceColorSpace_;
    platform::ColorSpace::Ref destinationColorSpace_;
    std::shared_ptr<platform::PixelBufferPool> pool_;
    std::optional<platform::ColorSpaceTransform> transform_;
    std::mutex operationLock_;
};

class ZVSoftwareBGRAColorStage {
public:
    using FallbackColorSpace = std::function<platform::ColorSpace::Ref()>;

    // The buffer itself when nothing is to be done, else a converted copy. attachmentSource is
    // the buffer as captured (its attachments describe the colours). Throws the converter's errors.
    std::shared_ptr<platform::PixelBuffer> process(const std::shared_ptr<platform::PixelBuffer>& buffer,
                                                   const platform::PixelBuffer& attachmentSource, bool enabled,
                                                   const FallbackColorSpace& fallback);
    void reset() { cached_.reset(); }
    // Tests: the converter cached now (none when nothing is cached).
    const ZVBGRAColorConverter* cachedConverter() const { return cached_ ? cached_->converter.get() : nullptr; }

private:
    struct Cached {
        int64_t width = 0;
        int64_t height = 0;
        platform::ColorSpace::Ref source;
        std::shared_ptr<ZVBGRAColorConverter> converter;
    };
    std::optional<Cached> cached_;
};

}  // namespace corvessa
