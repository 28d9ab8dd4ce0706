#include "peerlink/ZVVideoFragment.h"

#include <cstring>
#include <stdexcept>

#include "common/LittleEndian.h"

namespace corvessa {

std::optional<ZVVideoFragmentHeader> parseVideoFragmentHeader(ZVByteView payload) {
    if (payload.size() < kVideoFragmentHeaderBytes) return std::nullopt;
    const uint8_t* in = payload.data();
    ZVVideoFragmentHeader header;
    header.frameID = loadLE32(in);
    header.frameSize = loadLE32(in + 4);
    header.index = loadLE16(in + 8);
    header.count = loadLE16(in + 10);
    header.length = loadLE16(in + 12);
    auto codec = videoCodecFromByte(in[14]);
    if (!codec) return std::nullopt;
    header.codec = *codec;
    header.keyFrame = in[15] != 0;
    header.timestamp100ns = loadLE64(in + 16);

    // The host never numbers a frame 0, and 0 stands for "no frame completed yet": a frame 0
    // could be handed up again and again.
    if (header.frameID == 0) return std::nullopt;
    if (header.frameSize < 1 || header.frameSize > kVideoFrameMaximumBytes) return std::nullopt;
    if (header.count != videoFragmentCount(header.frameSize) || header.index >= header.count) return std::nullopt;
    const uint32_t remaining = header.frameSize - uint32_t(header.index) * uint32_t(kVideoFragmentCapacity);
    const uint32_t length = remaining >= kVideoFragmentCapacity ? uint32_t(kVideoFragmentCapacity) : remaining;
    if (header.length != length || payload.size() != kVideoFragmentHeaderBytes + length) return std::nullopt;
    return header;
}

void writeVideoFragment(const ZVEncodedFrame& frame, uint16_t index, ZVBytes& out) {
    const size_t size = frame.bytes.size();
    const uint32_t count = videoFragmentCount(size);
    if (size < 1 || size > kVideoFrameMaximumBytes || index >= count) {
        throw std::invalid_argument("video fragment outside its frame");
    }
    const size_t offset = size_t(index) * kVideoFragmentCapacity;
    const size_t length = std::min(kVideoFragmentCapacity, size - offset);
    out.resize(kVideoFragmentHeaderBytes + length);
    uint8_t* p = out.data();
    storeLE32(p, frame.id);
    storeLE32(p + 4, uint32_t(size));
    storeLE16(p + 8, index);
    storeLE16(p + 10, uint16_t(count));
    storeLE16(p + 12, uint16_t(length));
    p[14] = uint8_t(frame.codec);
    p[15] = frame.keyFrame ? 1 : 0;
    storeLE64(p + 16, frame.timestamp100ns);
    std::memcpy(p + kVideoFragmentHeaderBytes, frame.bytes.data() + offset, length);
}

}  // namespace corvessa
