#pragma once
// Byte strings as every wire and file format of the system passes them around.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

using ZVBytes = std::vector<uint8_t>;
using ZVByteView = std::span<const uint8_t>;

inline ZVBytes bytesFromString(std::string_view text) {
    return ZVBytes(text.begin(), text.end());
}

inline std::string stringFromBytes(ZVByteView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace corvessa
