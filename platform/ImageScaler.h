#pragma once
// Scaling and colour-model conversion of whole frames: BGRA (or the packed RGB of 16- and 30-bit
// displays) to BGRA at another size, to 4:2:0 (NV12 or I420, BT.601 matrix, video range) at any
// size, NV12 to I420. RGB sources and NV12 to I420 go through libyuv's SIMD rows (its RGB to YUV
// matrix is BT.601, so the whole video path uses that one); what libyuv lacks (4:2:0 sources at
// another size or to RGB) goes through libswscale with the same matrix. The picture may fill a
// placement inside the destination, the rest of it black (a picture of another aspect keeps its
// own). One scaler does one conversion between fixed sizes; it is not thread-safe (callers
// serialise it).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PixelBuffer.h"

struct SwsContext;

namespace corvessa::platform {

// Where a scaled picture lies inside its destination, in destination pixels.
struct ImagePlacement {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ImagePlacement&) const = default;
};

// The largest placement of a source of that size inside the destination that keeps its aspect,
// centred, on even pixels (4:2:0 chroma covers two by two).
ImagePlacement aspectFitPlacement(int64_t sourceWidth, int64_t sourceHeight, int64_t destinationWidth,
                                  int64_t destinationHeight);

class ImageScaler {
public:
    enum class Quality { fast, smooth, high };

    // None when libswscale refuses the combination or the placement does not fit (no placement:
    // the whole destination).
    static std::unique_ptr<ImageScaler> make(uint32_t sourceFormat, int64_t sourceWidth, int64_t sourceHeight,
                                             uint32_t destinationFormat, int64_t destinationWidth,
                                             int64_t destinationHeight, Quality quality,
                                             std::optional<ImagePlacement> placement = std::nullopt);
    ~ImageScaler();
    ImageScaler(const ImageScaler&) = delete;
    ImageScaler& operator=(const ImageScaler&) = delete;

    // Both buffers must have the formats and sizes the scaler was made for. 0 on success, else
    // a negative status (PixelBufferStatus::invalidArgument for a mismatch, or libswscale's).
    int32_t convert(const PixelBuffer& source, PixelBuffer& destination);
    // Whether convertRows can take the picture a band of rows at a time: an RGB source that is
    // not scaled, so each band's rows map to the same rows of the placement.
    bool convertsByRows() const;
    // Converts `band` (the source's full width, its rows from firstRow on; firstRow even, the
    // band's height even unless it ends the picture) into the matching rows of the destination;
    // the band that ends the picture also fills what lies outside the placement. 0 on success.
    int32_t convertRows(const PixelBuffer& band, int64_t firstRow, PixelBuffer& destination);

    uint32_t sourceFormat() const { return sourceFormat_; }
    uint32_t destinationFormat() const { return destinationFormat_; }
    const ImagePlacement& placement() const { return placement_; }

private:
    ImageScaler() = default;
    void fillBlack(PixelBuffer& destination) const;
    int32_t convertWithLibyuv(const PixelBuffer& source, PixelBuffer& destination);
    // Where plane `index` of the destination's placement starts.
    uint8_t* placed(PixelBuffer& destination, size_t index) const;
    // libswscale's context; none when libyuv does the work.
    SwsContext* context_ = nullptr;
    Quality quality_ = Quality::fast;
    // libyuv's intermediate BGRA pictures (a 16- or 30-bit source widened, a scaled picture).
    std::vector<uint8_t> widened_, scaled_;
    ImagePlacement placement_;
    uint32_t sourceFormat_ = 0, destinationFormat_ = 0;
    int64_t sourceWidth_ = 0, sourceHeight_ = 0, destinationWidth_ = 0, destinationHeight_ = 0;
};

// An ImageScaler whose results come from its own bounded pool (the capture path's conversion
// of a grabbed frame to the encoder's size and format). Not thread-safe.
class PooledImageScaler {
public:
    static std::unique_ptr<PooledImageScaler> make(uint32_t sourceFormat, int64_t sourceWidth, int64_t sourceHeight,
                                                   uint32_t destinationFormat, int64_t destinationWidth,
                                                   int64_t destinationHeight, ImageScaler::Quality quality,
                                                   int64_t maximumBuffers,
                                                   std::optional<ImagePlacement> placement = std::nullopt);
    // None when the pool is exhausted or the conversion fails (status says which).
    std::shared_ptr<PixelBuffer> convert(const PixelBuffer& source, int32_t* status = nullptr);
    // A buffer of the pool to fill with convertRows; none when the pool is exhausted.
    std::shared_ptr<PixelBuffer> makeBuffer(int32_t* status = nullptr);
    ImageScaler& scaler() { return *scaler_; }

private:
    std::unique_ptr<ImageScaler> scaler_;
    std::shared_ptr<PixelBufferPool> pool_;
    int64_t maximumBuffers_ = 0;
};

}  // namespace corvessa::platform
