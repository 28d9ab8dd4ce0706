#pragma once
// Byte strings as every wire and file format of the system passes them around.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

using ZVBytes = std::vector<uint8_t>;
using ZVByteView = std::span<const uint8_t>;

// Orders byte strings as std::less does, for map and set keys. Written with the two-way
// comparison: through the three-way one that std::less takes, GCC 12 cannot bound the compared
// length and warns of an over-read.
struct ZVBytesLess {
    bool operator()(const ZVBytes& a, const ZVBytes& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

inline ZVBytes bytesFromString(std::string_view text) {
    return ZVBytes(text.begin(), text.end());
}

inline std::string stringFromBytes(ZVByteView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace corvessa
