#pragma once
// Little-endian readers and writers: every wire and file format of the system is little-endian.
#include <cstdint>
#include <optional>

#include "common/Bytes.h"

namespace corvessa {

std::optional<uint16_t> readLittleEndianUInt16(int64_t offset, ZVByteView data);
std::optional<uint32_t> readLittleEndianUInt32(int64_t offset, ZVByteView data);
std::optional<uint64_t> readLittleEndianUInt64(int64_t offset, ZVByteView data);

// Unchecked loads for callers that have already checked the length.
inline uint16_t loadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t loadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t loadLE64(const uint8_t* p) { return uint64_t(loadLE32(p)) | (uint64_t(loadLE32(p + 4)) << 32); }

inline void storeLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void storeLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void storeLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline void appendLE16(ZVBytes& out, uint16_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); }
inline void appendLE32(ZVBytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void appendLE64(ZVBytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace corvessa
