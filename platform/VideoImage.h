#pragma once
// One decoded picture: 8-bit 4:2:0 planes (I420 or NV12) held by reference, so the decoder's
// buffer goes to the screen without a copy until the window uploads it.
#include <cstdint>
#include <memory>

struct AVFrame;

namespace corvessa::platform {

enum class PixelFormat { i420, nv12 };

// How the luma and chroma values map to colours.
enum class ColorMatrix { bt601, bt709 };

class VideoImage {
public:
    // A reference to a decoded frame in I420 or NV12 (limited or full range); none for any other
    // layout.
    static std::shared_ptr<const VideoImage> referencing(const AVFrame* frame);
    // A new black picture with its own planes; none when the size is not positive.
    static std::shared_ptr<VideoImage> allocate(PixelFormat format, int width, int height,
                                                ColorMatrix matrix = ColorMatrix::bt601);

    ~VideoImage();
    VideoImage(const VideoImage&) = delete;
    VideoImage& operator=(const VideoImage&) = delete;

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    ColorMatrix matrix() const { return matrix_; }
    bool fullRange() const { return fullRange_; }
    // I420: 0 luma, 1 Cb, 2 Cr; NV12: 0 luma, 1 interleaved CbCr.
    int planeCount() const { return format_ == PixelFormat::i420 ? 3 : 2; }
    const uint8_t* plane(int index) const;
    uint8_t* mutablePlane(int index);
    int pitch(int index) const;

private:
    VideoImage() = default;
    AVFrame* frame_ = nullptr;
    PixelFormat format_ = PixelFormat::i420;
    int width_ = 0;
    int height_ = 0;
    ColorMatrix matrix_ = ColorMatrix::bt601;
    bool fullRange_ = false;
};

}  // namespace corvessa::platform
