#pragma once
// The type-32 video fragment: a 24-byte header and at most 1128 bytes of one encoded frame.
//   0 u32 frame ID (never 0)      4 u32 frame size (1 to 8 MiB)
//   8 u16 fragment index         10 u16 fragment count = ceil(size / 1128)
//  12 u16 fragment length (1128, the last one what remains)
//  14 u8 codec   15 u8 keyframe (non-zero)   16 u64 timestamp in 100 ns   24 the bytes
#include <cstdint>
#include <optional>

#include "common/Bytes.h"
#include "peerlink/ZVEncodedFrame.h"

namespace corvessa {

inline constexpr uint8_t kVideoFragmentType = 32;
inline constexpr size_t kVideoFragmentHeaderBytes = 24;
inline constexpr size_t kVideoFragmentCapacity = 1128;
inline constexpr uint32_t kVideoFrameMaximumBytes = 8388608;

struct ZVVideoFragmentHeader {
    uint32_t frameID = 0;
    uint32_t frameSize = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    uint16_t length = 0;
    ZVVideoCodec codec = ZVVideoCodec::h264;
    bool keyFrame = false;
    uint64_t timestamp100ns = 0;
};

// How many fragments a frame of this size travels in.
inline uint32_t videoFragmentCount(size_t frameSize) {
    return uint32_t((frameSize + kVideoFragmentCapacity - 1) / kVideoFragmentCapacity);
}

// The header of a well-formed fragment payload, or none: frame ID not 0, codec 1 to 3, size 1 to 8 MiB, the
// count and length that size implies, index below count, payload exactly 24 + length bytes.
std::optional<ZVVideoFragmentHeader> parseVideoFragmentHeader(ZVByteView payload);

// Writes fragment `index` of the frame into `out` (resized; its capacity is reused). The frame
// must be 1 byte to 8 MiB and the index below its fragment count.
void writeVideoFragment(const ZVEncodedFrame& frame, uint16_t index, ZVBytes& out);

}  // namespace corvessa
