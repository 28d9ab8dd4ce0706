#include "platform/PixelBuffer.h"

#include <cstdlib>
#include <limits>

namespace corvessa::platform {

namespace {

size_t alignUp(size_t value, size_t alignment) { return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment; }


}  // namespace

std::optional<PixelBufferLayout> pixelBufferLayout(uint32_t pixelFormat, int64_t width, int64_t height,
                                                   size_t alignment) {
    // One frame stays below 1 GiB: sizes beyond that are no screen.
    if (width < 1 || height < 1 || width > 65536 || height > 65536) return std::nullopt;
    PixelBufferLayout layout;
    auto addPlane = [&](int64_t samples, size_t bytesPerSample, int64_t rows) {
        PixelBuffer::Plane plane;
        plane.bytesPerRow = alignUp(size_t(samples) * bytesPerSample, alignment);
        plane.width = samples;
        plane.height = rows;
        plane.base = reinterpret_cast<uint8_t*>(layout.totalBytes);
        layout.totalBytes += alignUp(plane.bytesPerRow * size_t(rows), 64);
        layout.planes.push_back(plane);
    };
    if (pixelFormat == PixelFormat::bgra) {
        addPlane(width, 4, height);
    } else if (pixelFormat == PixelFormat::nv12VideoRange || pixelFormat == PixelFormat::i420) {
        if (width % 2 != 0 || height % 2 != 0) return std::nullopt;
        addPlane(width, 1, height);
        if (pixelFormat == PixelFormat::nv12VideoRange) {
            addPlane(width / 2, 2, height / 2);
        } else {
            addPlane(width / 2, 1, height / 2);
            addPlane(width / 2, 1, height / 2);
        }
    } else {
        return std::nullopt;
    }
    if (layout.totalBytes > (size_t(1) << 30)) return std::nullopt;
    return layout;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(uint32_t pixelFormat, int64_t width, int64_t height,
                                               std::vector<Plane> planes, std::function<void()> release) {
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->pixelFormat_ = pixelFormat;
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->planes_ = std::move(planes);
    buffer->release_ = std::move(release);
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(uint32_t pixelFormat, int64_t width, int64_t height) {
    auto layout = pixelBufferLayout(pixelFormat, width, height, 64);
    if (!layout) return nullptr;
    uint8_t* raw = PixelBufferPool::allocateBytes(layout->totalBytes);
    if (!raw) return nullptr;
    for (auto& plane : layout->planes) plane.base = raw + reinterpret_cast<uintptr_t>(plane.base);
    return wrap(pixelFormat, width, height, layout->planes, [raw] { std::free(raw); });
}

PixelBuffer::~PixelBuffer() {
    if (release_) release_();
}

int32_t PixelBuffer::lockBaseAddress(bool) {
    std::lock_guard<std::mutex> guard(attachmentLock_);
    ++lockCount_;
    return PixelBufferStatus::success;
}

int32_t PixelBuffer::unlockBaseAddress(bool) {
    std::lock_guard<std::mutex> guard(attachmentLock_);
    if (lockCount_ == 0) return PixelBufferStatus::invalidArgument;
    --lockCount_;
    return PixelBufferStatus::success;
}

void PixelBuffer::setAttachment(const std::string& key, AttachmentValue value, AttachmentMode mode) {
    std::lock_guard<std::mutex> guard(attachmentLock_);
    attachments_[key] = Attachment{std::move(value), mode};
}

std::optional<Attachment> PixelBuffer::attachment(const std::string& key) const {
    std::lock_guard<std::mutex> guard(attachmentLock_);
    auto found = attachments_.find(key);
    if (found == attachments_.end()) return std::nullopt;
    return found->second;
}

void PixelBuffer::removeAllAttachments() {
    std::lock_guard<std::mutex> guard(attachmentLock_);
    attachments_.clear();
}

Attachments PixelBuffer::attachments() const {
    std::lock_guard<std::mutex> guard(attachmentLock_);
    return attachments_;
}

std::optional<std::shared_ptr<PixelBufferPool>> PixelBufferPool::create(uint32_t pixelFormat, int64_t width,
                                                                        int64_t height, int64_t minimumBufferCount,
                                                                        size_t bytesPerRowAlignment, int32_t* status) {
    auto layout = pixelBufferLayout(pixelFormat, width, height, bytesPerRowAlignment == 0 ? 1 : bytesPerRowAlignment);
    if (!layout || minimumBufferCount < 0) {
        if (status) *status = layout ? PixelBufferStatus::invalidArgument : PixelBufferStatus::invalidPixelFormat;
        return std::nullopt;
    }
    std::shared_ptr<PixelBufferPool> pool(new PixelBufferPool());
    pool->pixelFormat_ = pixelFormat;
    pool->width_ = width;
    pool->height_ = height;
    pool->layout_ = *layout;
    pool->shared_ = std::make_shared<Shared>();
    pool->shared_->keep = minimumBufferCount;
    if (status) *status = PixelBufferStatus::success;
    return pool;
}

PixelBufferPool::Result PixelBufferPool::createPixelBuffer(std::optional<int64_t> allocationThreshold) {
    Memory memory;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        if (allocationThreshold && shared_->live >= *allocationThreshold) {
            return {PixelBufferStatus::wouldExceedAllocationThreshold, nullptr};
        }
        if (!shared_->free.empty()) {
            memory = std::move(shared_->free.back());
            shared_->free.pop_back();
        }
        ++shared_->live;
    }
    if (!memory) memory.reset(allocateBytes(layout_.totalBytes));
    if (!memory) {
        std::lock_guard<std::mutex> guard(shared_->lock);
        --shared_->live;
        return {PixelBufferStatus::allocationFailed, nullptr};
    }
    auto planes = layout_.planes;
    for (auto& plane : planes) plane.base = memory.get() + reinterpret_cast<uintptr_t>(plane.base);
    uint8_t* raw = memory.release();
    std::weak_ptr<Shared> weak = shared_;
    auto buffer = PixelBuffer::wrap(pixelFormat_, width_, height_, std::move(planes), [weak, raw] {
        Memory owned(raw);
        auto shared = weak.lock();
        if (!shared) return;
        std::lock_guard<std::mutex> guard(shared->lock);
        --shared->live;
        if (int64_t(shared->free.size()) < shared->keep) shared->free.push_back(std::move(owned));
    });
    return {PixelBufferStatus::success, buffer};
}

uint8_t* PixelBufferPool::allocateBytes(size_t bytes) {
    size_t rounded = (bytes + 63) / 64 * 64;
    return static_cast<uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded));
}

void PixelBufferPool::FreeMemory::operator()(uint8_t* bytes) const { std::free(bytes); }

int64_t PixelBufferPool::liveBuffers() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->live;
}

}  // namespace corvessa::platform
