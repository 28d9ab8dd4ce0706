#pragma once
// Large byte buffers kept for the next message of about the same size. A file range or a reliable
// message of a few hundred KiB allocated fresh is memory the system maps anew each time: every
// page of it faults on first touch and is zeroed first, which costs more than copying the data
// into it. Buffers given back are kept (a bounded number and total) and handed out again.
//
// A buffer taken holds old bytes: whoever takes one writes all of it before reading any.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/Bytes.h"

namespace corvessa {

class ZVBufferPool {
public:
    // Buffers smaller than this are cheap to allocate and are not kept.
    static constexpr size_t minimumBytes = 65536;

    ZVBufferPool(size_t maximumBuffers, uint64_t maximumBytes);

    // The process's pool: room for the buffers of the transfers in flight at once.
    static ZVBufferPool& shared();

    // A buffer of exactly `size` bytes, reused when one large enough is kept. Its contents are
    // unspecified (they may be another message's).
    ZVBytes take(size_t size);
    // Keeps the buffer's storage when it is large enough and there is room; the buffer is left
    // empty either way.
    void give(ZVBytes&& buffer);

    size_t keptBuffers();
    uint64_t keptBytes();

private:
    const size_t maximumBuffers_;
    const uint64_t maximumBytes_;
    std::mutex lock_;
    std::vector<ZVBytes> kept_;
    uint64_t keptBytes_ = 0;
};

}  // namespace corvessa
