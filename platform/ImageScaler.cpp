#include "platform/ImageScaler.h"

#include <algorithm>
#include <cstring>

#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace corvessa::platform {

namespace {

AVPixelFormat avFormat(uint32_t format) {
    if (format == PixelFormat::bgra) return AV_PIX_FMT_BGRA;
    if (format == PixelFormat::nv12VideoRange) return AV_PIX_FMT_NV12;
    if (format == PixelFormat::i420) return AV_PIX_FMT_YUV420P;
    if (format == PixelFormat::rgb565) return AV_PIX_FMT_RGB565LE;
    if (format == PixelFormat::x2rgb10) return AV_PIX_FMT_X2RGB10LE;
    return AV_PIX_FMT_NONE;
}

// Bytes of one pixel of a packed format's first plane.
int64_t packedBytes(uint32_t format) { return format == PixelFormat::rgb565 ? 2 : 4; }

bool isYUV(uint32_t format) { return format == PixelFormat::nv12VideoRange || format == PixelFormat::i420; }

bool isRGB(uint32_t format) {
    return format == PixelFormat::bgra || format == PixelFormat::rgb565 || format == PixelFormat::x2rgb10;
}

// Rows of libyuv's intermediate pictures: whole cache lines.
size_t paddedRow(int64_t width) { return (size_t(width) * 4 + 63) / 64 * 64; }

}  // namespace

ImagePlacement aspectFitPlacement(int64_t sourceWidth, int64_t sourceHeight, int64_t destinationWidth,
                                  int64_t destinationHeight) {
    ImagePlacement whole{0, 0, destinationWidth, destinationHeight};
    if (sourceWidth < 1 || sourceHeight < 1 || destinationWidth < 2 || destinationHeight < 2) return whole;
    // Same aspect (to the pixel): the picture fills the destination.
    if (sourceWidth * destinationHeight == sourceHeight * destinationWidth) return whole;
    auto even = [](int64_t value) { return std::max<int64_t>(2, value - value % 2); };
    ImagePlacement placement;
    if (sourceWidth * destinationHeight > sourceHeight * destinationWidth) {
        // Wider than the destination: bands above and below.
        placement.width = destinationWidth;
        placement.height = std::min(destinationHeight, even((destinationWidth * sourceHeight * 2 + sourceWidth) /
                                                            (2 * sourceWidth)));
    } else {
        placement.height = destinationHeight;
        placement.width = std::min(destinationWidth, even((destinationHeight * sourceWidth * 2 + sourceHeight) /
                                                          (2 * sourceHeight)));
    }
    placement.x = (destinationWidth - placement.width) / 2;
    placement.y = (destinationHeight - placement.height) / 2;
    placement.x -= placement.x % 2;
    placement.y -= placement.y % 2;
    return placement;
}

std::unique_ptr<ImageScaler> ImageScaler::make(uint32_t sourceFormat, int64_t sourceWidth, int64_t sourceHeight,
                                               uint32_t destinationFormat, int64_t destinationWidth,
                                               int64_t destinationHeight, Quality quality,
                                               std::optional<ImagePlacement> placement) {
    AVPixelFormat from = avFormat(sourceFormat), to = avFormat(destinationFormat);
    if (from == AV_PIX_FMT_NONE || to == AV_PIX_FMT_NONE) return nullptr;
    // 4:2:0 sources are only read, never written.
    if (destinationFormat == PixelFormat::rgb565 || destinationFormat == PixelFormat::x2rgb10) return nullptr;
    if (sourceWidth < 1 || sourceHeight < 1 || destinationWidth < 1 || destinationHeight < 1 || sourceWidth > 16384 ||
        sourceHeight > 16384 || destinationWidth > 16384 || destinationHeight > 16384) {
        return nullptr;
    }
    ImagePlacement place = placement.value_or(ImagePlacement{0, 0, destinationWidth, destinationHeight});
    bool yuv = isYUV(destinationFormat);
    if (place.x < 0 || place.y < 0 || place.width < 1 || place.height < 1 || place.x + place.width > destinationWidth ||
        place.y + place.height > destinationHeight ||
        (yuv && !(place == ImagePlacement{0, 0, destinationWidth, destinationHeight}) &&
         (place.x % 2 || place.y % 2 || place.width % 2 || place.height % 2))) {
        return nullptr;
    }
    std::unique_ptr<ImageScaler> scaler(new ImageScaler());
    scaler->sourceFormat_ = sourceFormat;
    scaler->destinationFormat_ = destinationFormat;
    scaler->sourceWidth_ = sourceWidth;
    scaler->sourceHeight_ = sourceHeight;
    scaler->destinationWidth_ = destinationWidth;
    scaler->destinationHeight_ = destinationHeight;
    scaler->placement_ = place;
    scaler->quality_ = quality;
    const bool whole = place == ImagePlacement{0, 0, destinationWidth, destinationHeight};
    const bool sameSize = place.width == sourceWidth && place.height == sourceHeight;
    if (isRGB(sourceFormat) ||
        (sourceFormat == PixelFormat::nv12VideoRange && destinationFormat == PixelFormat::i420 && whole && sameSize)) {
        return scaler;
    }
    int flags = quality == Quality::fast ? SWS_BILINEAR : (quality == Quality::smooth ? SWS_BICUBIC : SWS_LANCZOS);
    SwsContext* context = sws_getContext(int(sourceWidth), int(sourceHeight), from, int(place.width),
                                         int(place.height), to, flags, nullptr, nullptr, nullptr);
    if (!context) return nullptr;
    // BT.601 coefficients, as libyuv's RGB to YUV rows use; RGB is full range, 4:2:0 video range.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    int sourceRange = isYUV(sourceFormat) ? 0 : 1;
    int destinationRange = isYUV(destinationFormat) ? 0 : 1;
    sws_setColorspaceDetails(context, coefficients, sourceRange, coefficients, destinationRange, 0, 1 << 16, 1 << 16);
    scaler->context_ = context;
    return scaler;
}

void ImageScaler::fillBlack(PixelBuffer& destination) const {
    // Everything outside the placement, after the picture is in: libswscale may write a little
    // past the end of a row it was given.
    const ImagePlacement& p = placement_;
    auto fill = [](uint8_t* row, int64_t from, int64_t to, const uint8_t* pixel, size_t bytes) {
        for (int64_t column = from; column < to; ++column) std::memcpy(row + size_t(column) * bytes, pixel, bytes);
    };
    auto fillPlane = [&](size_t plane, int64_t width, int64_t height, int64_t x, int64_t y, int64_t w, int64_t h,
                         const uint8_t* pixel, size_t bytes) {
        for (int64_t row = 0; row < height; ++row) {
            uint8_t* line = destination.baseAddress(plane) + size_t(row) * destination.bytesPerRow(plane);
            if (row < y || row >= y + h) {
                fill(line, 0, width, pixel, bytes);
            } else {
                fill(line, 0, x, pixel, bytes);
                fill(line, x + w, width, pixel, bytes);
            }
        }
    };
    const int64_t width = destinationWidth_, height = destinationHeight_;
    if (destinationFormat_ == PixelFormat::bgra) {
        const uint8_t black[4] = {0, 0, 0, 0xFF};
        fillPlane(0, width, height, p.x, p.y, p.width, p.height, black, 4);
        return;
    }
    // Video-range black: luma 16, chroma at its middle.
    const uint8_t luma = 16, chroma[2] = {128, 128};
    fillPlane(0, width, height, p.x, p.y, p.width, p.height, &luma, 1);
    if (destinationFormat_ == PixelFormat::nv12VideoRange) {
        fillPlane(1, (width + 1) / 2, (height + 1) / 2, p.x / 2, p.y / 2, p.width / 2, p.height / 2, chroma, 2);
    } else {
        for (size_t plane = 1; plane < 3; ++plane) {
            fillPlane(plane, (width + 1) / 2, (height + 1) / 2, p.x / 2, p.y / 2, p.width / 2, p.height / 2, chroma, 1);
        }
    }
}

ImageScaler::~ImageScaler() { sws_freeContext(context_); }

int32_t ImageScaler::convert(const PixelBuffer& source, PixelBuffer& destination) {
    if (source.pixelFormat() != sourceFormat_ || source.width() != sourceWidth_ || source.height() != sourceHeight_ ||
        destination.pixelFormat() != destinationFormat_ || destination.width() != destinationWidth_ ||
        destination.height() != destinationHeight_) {
        return PixelBufferStatus::invalidArgument;
    }
    if (!context_) return convertWithLibyuv(source, destination);
    const uint8_t* sourcePlanes[4] = {};
    int sourceStrides[4] = {};
    uint8_t* destinationPlanes[4] = {};
    int destinationStrides[4] = {};
    size_t sourceCount = source.isPlanar() ? source.planeCount() : 1;
    size_t destinationCount = destination.isPlanar() ? destination.planeCount() : 1;
    for (size_t i = 0; i < sourceCount; ++i) {
        sourcePlanes[i] = source.baseAddress(i);
        sourceStrides[i] = int(source.bytesPerRow(i));
    }
    const bool whole = placement_ == ImagePlacement{0, 0, destinationWidth_, destinationHeight_};
    for (size_t i = 0; i < destinationCount; ++i) {
        destinationPlanes[i] = placed(destination, i);
        destinationStrides[i] = int(destination.bytesPerRow(i));
    }
    int rows = sws_scale(context_, sourcePlanes, sourceStrides, 0, int(sourceHeight_), destinationPlanes,
                         destinationStrides);
    if (rows < 0) return rows;
    if (rows != placement_.height) return PixelBufferStatus::invalidArgument;
    if (!whole) fillBlack(destination);
    return 0;
}

uint8_t* ImageScaler::placed(PixelBuffer& destination, size_t index) const {
    const bool whole = placement_ == ImagePlacement{0, 0, destinationWidth_, destinationHeight_};
    if (whole) return destination.baseAddress(index);
    const size_t stride = destination.bytesPerRow(index);
    size_t offset;
    if (!isYUV(destinationFormat_)) {
        offset = size_t(placement_.y) * stride + size_t(placement_.x) * size_t(packedBytes(destinationFormat_));
    } else if (index == 0) {
        offset = size_t(placement_.y) * stride + size_t(placement_.x);
    } else if (destinationFormat_ == PixelFormat::nv12VideoRange) {
        offset = size_t(placement_.y / 2) * stride + size_t(placement_.x);
    } else {
        offset = size_t(placement_.y / 2) * stride + size_t(placement_.x / 2);
    }
    return destination.baseAddress(index) + offset;
}

int32_t ImageScaler::convertWithLibyuv(const PixelBuffer& source, PixelBuffer& destination) {
    const int sourceWidth = int(sourceWidth_), sourceHeight = int(sourceHeight_);
    const int width = int(placement_.width), height = int(placement_.height);
    int failed = 0;
    if (sourceFormat_ == PixelFormat::nv12VideoRange) {
        // Same size, whole picture (checked when made).
        failed = libyuv::NV12ToI420(source.baseAddress(0), int(source.bytesPerRow(0)), source.baseAddress(1),
                                    int(source.bytesPerRow(1)), destination.baseAddress(0),
                                    int(destination.bytesPerRow(0)), destination.baseAddress(1),
                                    int(destination.bytesPerRow(1)), destination.baseAddress(2),
                                    int(destination.bytesPerRow(2)), width, height);
        return failed ? PixelBufferStatus::invalidArgument : 0;
    }
    if (convertsByRows()) return convertRows(source, 0, destination);
    // The picture as BGRA at the source's size.
    const uint8_t* pixels = source.baseAddress(0);
    int stride = int(source.bytesPerRow(0));
    if (sourceFormat_ != PixelFormat::bgra) {
        const size_t row = paddedRow(sourceWidth);
        widened_.resize(row * size_t(sourceHeight));
        failed = sourceFormat_ == PixelFormat::rgb565
                     ? libyuv::RGB565ToARGB(pixels, stride, widened_.data(), int(row), sourceWidth, sourceHeight)
                     : libyuv::AR30ToARGB(pixels, stride, widened_.data(), int(row), sourceWidth, sourceHeight);
        if (failed) return PixelBufferStatus::invalidArgument;
        pixels = widened_.data();
        stride = int(row);
    }
    // Then at the placement's size: straight into a BGRA destination, else into a picture of its own.
    const libyuv::FilterMode filter = quality_ == ImageScaler::Quality::fast ? libyuv::kFilterBilinear
                                                                             : libyuv::kFilterBox;
    uint8_t* target;
    int targetStride;
    if (destinationFormat_ == PixelFormat::bgra) {
        target = placed(destination, 0);
        targetStride = int(destination.bytesPerRow(0));
    } else {
        const size_t row = paddedRow(width);
        scaled_.resize(row * size_t(height));
        target = scaled_.data();
        targetStride = int(row);
    }
    failed = libyuv::ARGBScale(pixels, stride, sourceWidth, sourceHeight, target, targetStride, width, height, filter);
    if (failed) return PixelBufferStatus::invalidArgument;
    if (destinationFormat_ == PixelFormat::nv12VideoRange) {
        failed = libyuv::ARGBToNV12(target, targetStride, placed(destination, 0), int(destination.bytesPerRow(0)),
                                    placed(destination, 1), int(destination.bytesPerRow(1)), width, height);
    } else if (destinationFormat_ == PixelFormat::i420) {
        failed = libyuv::ARGBToI420(target, targetStride, placed(destination, 0), int(destination.bytesPerRow(0)),
                                    placed(destination, 1), int(destination.bytesPerRow(1)), placed(destination, 2),
                                    int(destination.bytesPerRow(2)), width, height);
    }
    if (failed) return PixelBufferStatus::invalidArgument;
    if (!(placement_ == ImagePlacement{0, 0, destinationWidth_, destinationHeight_})) fillBlack(destination);
    return 0;
}

bool ImageScaler::convertsByRows() const {
    return isRGB(sourceFormat_) && placement_.width == sourceWidth_ && placement_.height == sourceHeight_;
}

int32_t ImageScaler::convertRows(const PixelBuffer& band, int64_t firstRow, PixelBuffer& destination) {
    const int64_t rows = band.height();
    if (!convertsByRows() || band.pixelFormat() != sourceFormat_ || band.width() != sourceWidth_ || rows < 1 ||
        firstRow < 0 || firstRow % 2 || firstRow + rows > sourceHeight_ ||
        (rows % 2 && firstRow + rows != sourceHeight_) || destination.pixelFormat() != destinationFormat_ ||
        destination.width() != destinationWidth_ || destination.height() != destinationHeight_) {
        return PixelBufferStatus::invalidArgument;
    }
    const int width = int(sourceWidth_), height = int(rows);
    const uint8_t* pixels = band.baseAddress(0);
    int stride = int(band.bytesPerRow(0));
    int failed = 0;
    // 16- and 30-bit pixels widened to BGRA first, a band at a time.
    if (sourceFormat_ != PixelFormat::bgra) {
        const size_t row = paddedRow(width);
        if (widened_.size() < row * size_t(height)) widened_.resize(row * size_t(height));
        failed = sourceFormat_ == PixelFormat::rgb565
                     ? libyuv::RGB565ToARGB(pixels, stride, widened_.data(), int(row), width, height)
                     : libyuv::AR30ToARGB(pixels, stride, widened_.data(), int(row), width, height);
        if (failed) return PixelBufferStatus::invalidArgument;
        pixels = widened_.data();
        stride = int(row);
    }
    // The band's rows of each plane of the placement.
    auto at = [&](size_t plane) {
        const int64_t row = plane == 0 || !isYUV(destinationFormat_) ? firstRow : firstRow / 2;
        return placed(destination, plane) + size_t(row) * destination.bytesPerRow(plane);
    };
    auto strideOf = [&](size_t plane) { return int(destination.bytesPerRow(plane)); };
    if (destinationFormat_ == PixelFormat::bgra) {
        failed = libyuv::ARGBCopy(pixels, stride, at(0), strideOf(0), width, height);
    } else if (destinationFormat_ == PixelFormat::nv12VideoRange) {
        failed = libyuv::ARGBToNV12(pixels, stride, at(0), strideOf(0), at(1), strideOf(1), width, height);
    } else {
        failed = libyuv::ARGBToI420(pixels, stride, at(0), strideOf(0), at(1), strideOf(1), at(2), strideOf(2), width,
                                    height);
    }
    if (failed) return PixelBufferStatus::invalidArgument;
    if (firstRow + rows == sourceHeight_ && !(placement_ == ImagePlacement{0, 0, destinationWidth_, destinationHeight_})) {
        fillBlack(destination);
    }
    return 0;
}

std::unique_ptr<PooledImageScaler> PooledImageScaler::make(uint32_t sourceFormat, int64_t sourceWidth,
                                                           int64_t sourceHeight, uint32_t destinationFormat,
                                                           int64_t destinationWidth, int64_t destinationHeight,
                                                           ImageScaler::Quality quality, int64_t maximumBuffers,
                                                           std::optional<ImagePlacement> placement) {
    auto scaler = ImageScaler::make(sourceFormat, sourceWidth, sourceHeight, destinationFormat, destinationWidth,
                                    destinationHeight, quality, placement);
    if (!scaler || maximumBuffers < 1) return nullptr;
    auto pool = PixelBufferPool::create(destinationFormat, destinationWidth, destinationHeight, maximumBuffers, 64, nullptr);
    if (!pool) return nullptr;
    std::unique_ptr<PooledImageScaler> pooled(new PooledImageScaler());
    pooled->scaler_ = std::move(scaler);
    pooled->pool_ = *pool;
    pooled->maximumBuffers_ = maximumBuffers;
    return pooled;
}

std::shared_ptr<PixelBuffer> PooledImageScaler::makeBuffer(int32_t* status) {
    auto created = pool_->createPixelBuffer(maximumBuffers_);
    if (status) *status = created.status;
    return created.buffer;
}

std::shared_ptr<PixelBuffer> PooledImageScaler::convert(const PixelBuffer& source, int32_t* status) {
    auto buffer = makeBuffer(status);
    if (!buffer) return nullptr;
    int32_t result = scaler_->convert(source, *buffer);
    if (status) *status = result;
    if (result != 0) return nullptr;
    return buffer;
}

}  // namespace corvessa::platform
