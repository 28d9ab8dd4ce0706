#pragma once
// The codec of an encoded video frame; its raw value is the byte that travels in every video
// fragment.
#include <cstdint>
#include <optional>

namespace corvessa {

enum class ZVVideoCodec : uint8_t { h264 = 1, hevc = 2, av1 = 3 };

// Any other byte is no codec.
inline std::optional<ZVVideoCodec> videoCodecFromByte(uint8_t raw) {
    if (raw >= 1 && raw <= 3) return ZVVideoCodec(raw);
    return std::nullopt;
}

}  // namespace corvessa
