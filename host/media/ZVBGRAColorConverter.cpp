#include "host/media/ZVBGRAColorConverter.h"

#include "host/media/ZVLockedBufferPair.h"

namespace corvessa {

using platform::AttachmentMode;
using platform::ColorSpace;
using platform::PixelBuffer;
namespace PixelFormat = platform::PixelFormat;
namespace AttachmentKey = platform::AttachmentKey;

namespace {
constexpr int64_t kMaximumFrameBytes = 134217728;  // 128 MiB
}

ZVBGRAColorConverter::ZVBGRAColorConverter(int64_t width, int64_t height, ColorSpace::Ref source,
                                           ColorSpace::Ref destination)
    : width_(width), height_(height), sourceColorSpace_(std::move(source)), destinationColorSpace_(std::move(destination)) {
    using Kind = ZVBGRAColorConverterError::Kind;
    if (width < 1 || width > 33554432 || height < 1 || height > kMaximumFrameBytes / (4 * width)) {
        throw ZVBGRAColorConverterError(Kind::invalidDimensions, "invalid BGRA color conversion dimensions " +
                                                                     std::to_string(width) + "x" + std::to_string(height));
    }
    int32_t status = 0;
    auto pool = platform::PixelBufferPool::create(PixelFormat::bgra, width, height, kBuffers, 64, &status);
    if (!pool) {
        throw ZVBGRAColorConverterError(Kind::poolCreationFailed,
                                        "could not create BGRA color conversion pool: " + std::to_string(status));
    }
    pool_ = *pool;
    if (sourceColorSpace_ && destinationColorSpace_) {
        transform_ = platform::ColorSpaceTransform::make(*sourceColorSpace_, *destinationColorSpace_);
    }
    if (!transform_) {
        throw ZVBGRAColorConverterError(Kind::converterCreationFailed, "could not create vImage color converter: -21773");
    }
}

std::shared_ptr<PixelBuffer> ZVBGRAColorConverter::convert(const std::shared_ptr<PixelBuffer>& source) {
    using Kind = ZVBGRAColorConverterError::Kind;
    auto invalidLayout = [] {
        return ZVBGRAColorConverterError(Kind::invalidSourceLayout, "source BGRA pixel buffer has an invalid CPU layout");
    };
    if (source->pixelFormat() != PixelFormat::bgra) {
        throw ZVBGRAColorConverterError(Kind::unsupportedPixelFormat,
                                        "unsupported source pixel format: " + std::to_string(source->pixelFormat()));
    }
    auto layoutFits = [this](const PixelBuffer& buffer) {
        int64_t rowBytes = int64_t(buffer.bytesPerRow());
        return rowBytes >= 4 * width_ && rowBytes <= kMaximumFrameBytes && height_ <= kMaximumFrameBytes / rowBytes;
    };
    if (source->isPlanar() || source->width() != width_ || source->height() != height_ || source->height() < 1 ||
        !layoutFits(*source)) {
        throw invalidLayout();
    }
    std::lock_guard<std::mutex> guard(operationLock_);
    auto created = pool_->createPixelBuffer(kBuffers);
    if (created.status != 0 || !created.buffer) {
        throw ZVBGRAColorConverterError(Kind::allocationFailed,
                                        "could not allocate BGRA color conversion output: " + std::to_string(created.status));
    }
    auto output = created.buffer;
    if (!layoutFits(*output)) throw invalidLayout();
    ZVLockedBufferPair locked(*source, *output);
    if (locked.sourceStatus() != 0) {
        throw ZVBGRAColorConverterError(Kind::sourceLockFailed,
                                        "could not lock BGRA color conversion source: " +
                                            std::to_string(locked.sourceStatus()));
    }
    if (locked.outputStatus() != 0) {
        throw ZVBGRAColorConverterError(Kind::destinationLockFailed,
                                        "could not lock BGRA color conversion output: " +
                                            std::to_string(locked.outputStatus()));
    }
    if (!source->baseAddress() || !output->baseAddress()) throw invalidLayout();
    for (int64_t row = 0; row < height_; ++row) {
        transform_->convertRow(source->baseAddress() + size_t(row) * source->bytesPerRow(),
                               output->baseAddress() + size_t(row) * output->bytesPerRow(), width_);
    }
    output->removeAllAttachments();
    output->setAttachment(AttachmentKey::colorSpace, destinationColorSpace_, AttachmentMode::shouldPropagate);
    output->setAttachment(AttachmentKey::colorPrimaries, std::string("ITU_R_709_2"), AttachmentMode::shouldPropagate);
    output->setAttachment(AttachmentKey::transferFunction, std::string("IEC_sRGB"), AttachmentMode::shouldPropagate);
    return output;
}

std::shared_ptr<PixelBuffer> ZVSoftwareBGRAColorStage::process(const std::shared_ptr<PixelBuffer>& buffer,
                                                               const PixelBuffer& attachmentSource, bool enabled,
                                                               const FallbackColorSpace& fallback) {
    if (!enabled) return buffer;
    if (buffer->pixelFormat() != PixelFormat::bgra) {
        cached_.reset();
        return buffer;
    }
    auto unchanged = [&] {
        cached_.reset();
        return buffer;
    };
    ColorSpace::Ref sourceSpace;
    auto attachments = attachmentSource.attachments();
    auto find = [&](const std::string& key) -> const platform::AttachmentValue* {
        auto found = attachments.find(key);
        return found == attachments.end() ? nullptr : &found->second.value;
    };
    if (auto value = find(AttachmentKey::colorSpace)) {
        auto space = std::get_if<ColorSpace::Ref>(value);
        if (!space || !*space) return unchanged();
        sourceSpace = *space;
    } else if (auto value = find(AttachmentKey::iccProfile)) {
        auto data = std::get_if<std::vector<uint8_t>>(value);
        if (!data) return unchanged();
        sourceSpace = ColorSpace::fromICCProfile(*data);
        if (!sourceSpace) return unchanged();
    } else {
        auto primaries = find(AttachmentKey::colorPrimaries);
        auto transfer = find(AttachmentKey::transferFunction);
        auto matrix = find(AttachmentKey::yCbCrMatrix);
        auto gamma = find(AttachmentKey::gammaLevel);
        if (primaries || transfer || matrix || gamma) {
            auto p = primaries ? std::get_if<std::string>(primaries) : nullptr;
            auto t = transfer ? std::get_if<std::string>(transfer) : nullptr;
            auto m = matrix ? std::get_if<std::string>(matrix) : nullptr;
            std::optional<double> g;
            bool gammaOK = true;
            if (gamma) {
                if (auto d = std::get_if<double>(gamma)) g = *d;
                else if (auto i = std::get_if<int64_t>(gamma)) g = double(*i);
                else gammaOK = false;
            }
            if (!p || !t || !m || !gammaOK) return unchanged();
            sourceSpace = ColorSpace::fromAttachments(*p, *t, *m, g);
            if (!sourceSpace) return unchanged();
        } else {
            sourceSpace = fallback ? fallback() : nullptr;
            if (!sourceSpace) return unchanged();
        }
    }
    if (cached_ && cached_->width == buffer->width() && cached_->height == buffer->height() &&
        platform::sameColorSpace(cached_->source, sourceSpace)) {
        return cached_->converter->convert(buffer);
    }
    cached_.reset();
    if (sourceSpace->model() != platform::ColorModel::rgb) return buffer;
    auto srgb = ColorSpace::sRGB();
    if (!srgb) {
        throw ZVBGRAColorConverterError(ZVBGRAColorConverterError::Kind::converterCreationFailed,
                                        "could not create vImage color converter: -21773");
    }
    if (*sourceSpace == *srgb) return buffer;
    auto converter = std::make_shared<ZVBGRAColorConverter>(buffer->width(), buffer->height(), sourceSpace, srgb);
    cached_ = Cached{buffer->width(), buffer->height(), sourceSpace, converter};
    return converter->convert(buffer);
}

}  // namespace corvessa
