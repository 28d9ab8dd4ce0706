#include "platform/VideoImage.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace corvessa::platform {

namespace {

ColorMatrix matrixOf(const AVFrame* frame) {
    // Untagged streams follow the usual convention: SD pictures use BT.601, larger ones BT.709.
    switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            return ColorMatrix::bt709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return ColorMatrix::bt601;
        default:
            return frame->height > 576 ? ColorMatrix::bt709 : ColorMatrix::bt601;
    }
}

}  // namespace

std::shared_ptr<const VideoImage> VideoImage::referencing(const AVFrame* frame) {
    if (!frame || frame->width <= 0 || frame->height <= 0) return nullptr;
    PixelFormat format;
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    switch (frame->format) {
        case AV_PIX_FMT_YUV420P:
            format = PixelFormat::i420;
            break;
        case AV_PIX_FMT_YUVJ420P:
            format = PixelFormat::i420;
            fullRange = true;
            break;
        case AV_PIX_FMT_NV12:
            format = PixelFormat::nv12;
            break;
        default:
            return nullptr;
    }
    std::shared_ptr<VideoImage> image(new VideoImage());
    image->frame_ = av_frame_alloc();
    if (!image->frame_ || av_frame_ref(image->frame_, frame) < 0) return nullptr;
    image->format_ = format;
    image->width_ = frame->width;
    image->height_ = frame->height;
    image->matrix_ = matrixOf(frame);
    image->fullRange_ = fullRange;
    return image;
}

std::shared_ptr<VideoImage> VideoImage::allocate(PixelFormat format, int width, int height, ColorMatrix matrix) {
    if (width <= 0 || height <= 0) return nullptr;
    std::shared_ptr<VideoImage> image(new VideoImage());
    image->frame_ = av_frame_alloc();
    if (!image->frame_) return nullptr;
    image->frame_->format = format == PixelFormat::i420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    image->frame_->width = width;
    image->frame_->height = height;
    if (av_frame_get_buffer(image->frame_, 0) < 0) return nullptr;
    image->format_ = format;
    image->width_ = width;
    image->height_ = height;
    image->matrix_ = matrix;
    for (int index = 0; index < image->planeCount(); ++index) {
        int rows = index == 0 ? height : (height + 1) / 2;
        std::memset(image->frame_->data[index], index == 0 ? 0 : 128, size_t(image->frame_->linesize[index]) * rows);
    }
    return image;
}

VideoImage::~VideoImage() { av_frame_free(&frame_); }

const uint8_t* VideoImage::plane(int index) const {
    return index >= 0 && index < planeCount() ? frame_->data[index] : nullptr;
}

uint8_t* VideoImage::mutablePlane(int index) {
    return index >= 0 && index < planeCount() ? frame_->data[index] : nullptr;
}

int VideoImage::pitch(int index) const { return index >= 0 && index < planeCount() ? frame_->linesize[index] : 0; }

}  // namespace corvessa::platform
