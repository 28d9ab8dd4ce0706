#include "host/media/ZVBGRAScaler.h"

#include <cstring>

#include "host/media/ZVLockedBufferPair.h"

namespace corvessa {

using platform::PixelBuffer;
namespace PixelFormat = platform::PixelFormat;

const std::vector<std::string>& colorAttachmentKeys() {
    static const std::vector<std::string> keys = {platform::AttachmentKey::colorSpace, platform::AttachmentKey::iccProfile,
                                                  platform::AttachmentKey::colorPrimaries,
                                                  platform::AttachmentKey::transferFunction,
                                                  platform::AttachmentKey::gammaLevel};
    return keys;
}

ZVBGRAScaler::ZVBGRAScaler(int64_t width, int64_t height, int64_t maximumBuffers)
    : width_(width), height_(height), maximumBuffers_(maximumBuffers) {
    using Kind = ZVBGRAScalerError::Kind;
    if (width < 1 || height < 1) {
        throw ZVBGRAScalerError(Kind::invalidDimensions, "invalid BGRA scaler dimensions " + std::to_string(width) + "x" +
                                                             std::to_string(height));
    }
    if (maximumBuffers < 1) {
        throw ZVBGRAScalerError(Kind::invalidMaximumBuffers,
                                "invalid BGRA scaler allocation threshold " + std::to_string(maximumBuffers));
    }
    int32_t status = 0;
    auto pool = platform::PixelBufferPool::create(PixelFormat::bgra, width, height, maximumBuffers, 64, &status);
    if (!pool) {
        throw ZVBGRAScalerError(Kind::poolCreationFailed, "could not create BGRA pixel buffer pool: " + std::to_string(status));
    }
    pool_ = *pool;
}

std::shared_ptr<PixelBuffer> ZVBGRAScaler::scale(const std::shared_ptr<PixelBuffer>& source) {
    using Kind = ZVBGRAScalerError::Kind;
    auto invalidLayout = [] {
        return ZVBGRAScalerError(Kind::invalidSourceLayout, "source BGRA pixel buffer has an invalid CPU layout");
    };
    if (source->pixelFormat() != PixelFormat::bgra) {
        throw ZVBGRAScalerError(Kind::unsupportedPixelFormat,
                                "unsupported source pixel format: " + std::to_string(source->pixelFormat()));
    }
    if (source->isPlanar() || source->width() < 1 || source->height() < 1 ||
        source->bytesPerRow() < size_t(4 * source->width())) {
        throw invalidLayout();
    }
    std::lock_guard<std::mutex> guard(operationLock_);
    auto created = pool_->createPixelBuffer(maximumBuffers_);
    if (created.status != 0 || !created.buffer) {
        throw ZVBGRAScalerError(Kind::allocationFailed,
                                "could not allocate BGRA destination buffer: " + std::to_string(created.status));
    }
    auto output = created.buffer;
    ZVLockedBufferPair locked(*source, *output);
    if (locked.sourceStatus() != 0) {
        throw ZVBGRAScalerError(Kind::sourceLockFailed,
                                "could not lock BGRA source buffer: " + std::to_string(locked.sourceStatus()));
    }
    if (locked.outputStatus() != 0) {
        throw ZVBGRAScalerError(Kind::destinationLockFailed,
                                "could not lock BGRA destination buffer: " + std::to_string(locked.outputStatus()));
    }
    if (!source->baseAddress() || !output->baseAddress()) throw invalidLayout();

    if (source->width() == width_ && source->height() == height_) {
        for (int64_t row = 0; row < height_; ++row) {
            std::memcpy(output->baseAddress() + size_t(row) * output->bytesPerRow(),
                        source->baseAddress() + size_t(row) * source->bytesPerRow(), size_t(width_) * 4);
        }
    } else {
        if (!resampler_ || resampler_->sourceFormat() != PixelFormat::bgra ||
            !resamplerMatches(*source)) {
            resampler_ = platform::ImageScaler::make(PixelFormat::bgra, source->width(), source->height(),
                                                     PixelFormat::bgra, width_, height_,
                                                     platform::ImageScaler::Quality::high);
            resamplerWidth_ = source->width();
            resamplerHeight_ = source->height();
        }
        int32_t result = resampler_ ? resampler_->convert(*source, *output) : platform::PixelBufferStatus::invalidArgument;
        if (result != 0) throw ZVBGRAScalerError(Kind::scaleFailed, "vImage BGRA scaling failed: " + std::to_string(result));
    }
    for (const auto& key : colorAttachmentKeys()) {
        if (auto value = source->attachment(key)) output->setAttachment(key, value->value, value->mode);
    }
    return output;
}

}  // namespace corvessa
