#include "platform/ImageScaler.h"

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
    return AV_PIX_FMT_NONE;
}

bool isYUV(uint32_t format) { return format == PixelFormat::nv12VideoRange || format == PixelFormat::i420; }

}  // namespace

std::unique_ptr<ImageScaler> ImageScaler::make(uint32_t sourceFormat, int64_t sourceWidth, int64_t sourceHeight,
                                               uint32_t destinationFormat, int64_t destinationWidth,
                                               int64_t destinationHeight, Quality quality) {
    AVPixelFormat from = avFormat(sourceFormat), to = avFormat(destinationFormat);
    if (from == AV_PIX_FMT_NONE || to == AV_PIX_FMT_NONE) return nullptr;
    if (sourceWidth < 1 || sourceHeight < 1 || destinationWidth < 1 || destinationHeight < 1 || sourceWidth > 16384 ||
        sourceHeight > 16384 || destinationWidth > 16384 || destinationHeight > 16384) {
        return nullptr;
    }
    int flags = quality == Quality::fast ? SWS_BILINEAR : (quality == Quality::smooth ? SWS_BICUBIC : SWS_LANCZOS);
    SwsContext* context = sws_getContext(int(sourceWidth), int(sourceHeight), from, int(destinationWidth),
                                         int(destinationHeight), to, flags, nullptr, nullptr, nullptr);
    if (!context) return nullptr;
    // BT.709 coefficients; RGB is full range, 4:2:0 video range.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    int sourceRange = isYUV(sourceFormat) ? 0 : 1;
    int destinationRange = isYUV(destinationFormat) ? 0 : 1;
    sws_setColorspaceDetails(context, coefficients, sourceRange, coefficients, destinationRange, 0, 1 << 16, 1 << 16);
    std::unique_ptr<ImageScaler> scaler(new ImageScaler());
    scaler->context_ = context;
    scaler->sourceFormat_ = sourceFormat;
    scaler->destinationFormat_ = destinationFormat;
    scaler->sourceWidth_ = sourceWidth;
    scaler->sourceHeight_ = sourceHeight;
    scaler->destinationWidth_ = destinationWidth;
    scaler->destinationHeight_ = destinationHeight;
    return scaler;
}

ImageScaler::~ImageScaler() { sws_freeContext(context_); }

int32_t ImageScaler::convert(const PixelBuffer& source, PixelBuffer& destination) {
    if (source.pixelFormat() != sourceFormat_ || source.width() != sourceWidth_ || source.height() != sourceHeight_ ||
        destination.pixelFormat() != destinationFormat_ || destination.width() != destinationWidth_ ||
        destination.height() != destinationHeight_) {
        return PixelBufferStatus::invalidArgument;
    }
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
    for (size_t i = 0; i < destinationCount; ++i) {
        destinationPlanes[i] = destination.baseAddress(i);
        destinationStrides[i] = int(destination.bytesPerRow(i));
    }
    int rows = sws_scale(context_, sourcePlanes, sourceStrides, 0, int(sourceHeight_), destinationPlanes,
                         destinationStrides);
    if (rows < 0) return rows;
    if (rows != destinationHeight_) return PixelBufferStatus::invalidArgument;
    return 0;
}

std::unique_ptr<PooledImageScaler> PooledImageScaler::make(uint32_t sourceFormat, int64_t sourceWidth,
                                                           int64_t sourceHeight, uint32_t destinationFormat,
                                                           int64_t destinationWidth, int64_t destinationHeight,
                                                           ImageScaler::Quality quality, int64_t maximumBuffers) {
    auto scaler = ImageScaler::make(sourceFormat, sourceWidth, sourceHeight, destinationFormat, destinationWidth,
                                    destinationHeight, quality);
    if (!scaler || maximumBuffers < 1) return nullptr;
    auto pool = PixelBufferPool::create(destinationFormat, destinationWidth, destinationHeight, maximumBuffers, 64, nullptr);
    if (!pool) return nullptr;
    std::unique_ptr<PooledImageScaler> pooled(new PooledImageScaler());
    pooled->scaler_ = std::move(scaler);
    pooled->pool_ = *pool;
    pooled->maximumBuffers_ = maximumBuffers;
    return pooled;
}

std::shared_ptr<PixelBuffer> PooledImageScaler::convert(const PixelBuffer& source, int32_t* status) {
    auto created = pool_->createPixelBuffer(maximumBuffers_);
    if (!created.buffer) {
        if (status) *status = created.status;
        return nullptr;
    }
    int32_t result = scaler_->convert(source, *created.buffer);
    if (status) *status = result;
    if (result != 0) return nullptr;
    return created.buffer;
}

}  // namespace corvessa::platform
