#pragma once
// CPU pixel buffers with attachments, and bounded pools of them. A buffer is one plane of
// 32-bit BGRA or two planes of 4:2:0 (NV12: luma, interleaved chroma) or three (I420); rows
// are aligned as the pool asks. A buffer taken from a pool returns its memory to the pool when
// the last reference goes; a pool refuses a buffer beyond its allocation threshold.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ColorSpace.h"
#include "platform/Geometry.h"

namespace corvessa::platform {

constexpr uint32_t fourCharacterCode(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
           uint32_t(uint8_t(text[3]));
}

namespace PixelFormat {
inline constexpr uint32_t bgra = fourCharacterCode("BGRA");           // 1111970369
inline constexpr uint32_t nv12VideoRange = fourCharacterCode("420v"); // 875704438
inline constexpr uint32_t i420 = fourCharacterCode("y420");
// Packed RGB of 16- and 30-bit X visuals, little-endian: 5-6-5, and 10 bits each over 2 unused.
inline constexpr uint32_t rgb565 = fourCharacterCode("L565");
inline constexpr uint32_t x2rgb10 = fourCharacterCode("l10r");
}  // namespace PixelFormat

// Status values of buffer and pool calls.
namespace PixelBufferStatus {
inline constexpr int32_t success = 0;
inline constexpr int32_t invalidArgument = -6661;
inline constexpr int32_t allocationFailed = -6662;
inline constexpr int32_t invalidPixelFormat = -6680;
inline constexpr int32_t wouldExceedAllocationThreshold = -6689;
}  // namespace PixelBufferStatus


using AttachmentValue =
    std::variant<bool, int64_t, double, std::string, std::vector<uint8_t>, Rect, ColorSpace::Ref>;
enum class AttachmentMode { shouldNotPropagate, shouldPropagate };
struct Attachment {
    AttachmentValue value;
    AttachmentMode mode = AttachmentMode::shouldPropagate;
};
using Attachments = std::map<std::string, Attachment>;

// Colour attachment keys of image buffers.
namespace AttachmentKey {
inline const std::string colorSpace = "CGColorSpace";
inline const std::string iccProfile = "ICCProfile";
inline const std::string colorPrimaries = "ColorPrimaries";
inline const std::string transferFunction = "TransferFunction";
inline const std::string gammaLevel = "GammaLevel";
inline const std::string yCbCrMatrix = "YCbCrMatrix";
}  // namespace AttachmentKey

class PixelBuffer {
public:
    struct Plane {
        uint8_t* base = nullptr;
        size_t bytesPerRow = 0;
        int64_t width = 0;   // samples per row of this plane
        int64_t height = 0;
    };

    // Memory owned elsewhere, given back through release when the buffer goes.
    static std::shared_ptr<PixelBuffer> wrap(uint32_t pixelFormat, int64_t width, int64_t height,
                                             std::vector<Plane> planes, std::function<void()> release);
    // A buffer of its own memory (no pool), rows aligned to 64 bytes; none for a bad size.
    static std::shared_ptr<PixelBuffer> create(uint32_t pixelFormat, int64_t width, int64_t height);
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    uint32_t pixelFormat() const { return pixelFormat_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    bool isPlanar() const { return planes_.size() > 1; }
    // 0 for a one-plane (BGRA) buffer, as the planar count of image buffers reads.
    size_t planeCount() const { return isPlanar() ? planes_.size() : 0; }
    const Plane& plane(size_t index = 0) const { return planes_[index]; }
    uint8_t* baseAddress(size_t plane = 0) const { return planes_[plane].base; }
    size_t bytesPerRow(size_t plane = 0) const { return planes_[plane].bytesPerRow; }

    // CPU access brackets. The memory stays put, so these only count and check.
    int32_t lockBaseAddress(bool readOnly);
    int32_t unlockBaseAddress(bool readOnly);

    void setAttachment(const std::string& key, AttachmentValue value, AttachmentMode mode);
    std::optional<Attachment> attachment(const std::string& key) const;
    void removeAllAttachments();
    Attachments attachments() const;

private:
    PixelBuffer() = default;
    friend class PixelBufferPool;

    uint32_t pixelFormat_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
    std::vector<Plane> planes_;
    std::function<void()> release_;
    mutable std::mutex attachmentLock_;
    Attachments attachments_;
    int lockCount_ = 0;
};

// The plane layout of a format at a size, rows aligned to `alignment`; none for a bad size or
// format (4:2:0 formats need an even width and height).
struct PixelBufferLayout {
    std::vector<PixelBuffer::Plane> planes;  // offsets from 0 in `base`
    size_t totalBytes = 0;
};
std::optional<PixelBufferLayout> pixelBufferLayout(uint32_t pixelFormat, int64_t width, int64_t height,
                                                   size_t alignment);

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    struct Result {
        int32_t status = PixelBufferStatus::success;
        std::shared_ptr<PixelBuffer> buffer;
    };

    // minimumBufferCount buffers are kept for reuse; rows aligned to bytesPerRowAlignment.
    static std::optional<std::shared_ptr<PixelBufferPool>> create(uint32_t pixelFormat, int64_t width, int64_t height,
                                                                  int64_t minimumBufferCount,
                                                                  size_t bytesPerRowAlignment, int32_t* status);

    // A buffer of the pool; with a threshold, refused (wouldExceedAllocationThreshold) while
    // that many of its buffers are alive.
    Result createPixelBuffer(std::optional<int64_t> allocationThreshold = std::nullopt);

    uint32_t pixelFormat() const { return pixelFormat_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    int64_t liveBuffers() const;

public:
    // 64-byte aligned memory, which holds every row alignment the pools use.
    static uint8_t* allocateBytes(size_t bytes);

private:
    PixelBufferPool() = default;
    struct FreeMemory {
        void operator()(uint8_t* bytes) const;
    };
    using Memory = std::unique_ptr<uint8_t, FreeMemory>;
    struct Shared {
        std::mutex lock;
        std::vector<Memory> free;
        int64_t live = 0;
        int64_t keep = 0;
    };

    uint32_t pixelFormat_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
    PixelBufferLayout layout_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvessa::platform
