#pragma once
// The harnesses' way through a fuzz input: bytes, little-endian numbers and runs of bytes taken
// in order; past the end every byte reads as 0 and runs come short.
#include <cstddef>
#include <cstdint>

#include "common/Bytes.h"

namespace corvessa::fuzzing {

struct FuzzReader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
    uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
    ZVBytes bytes(size_t n) {
        ZVBytes out;
        while (n-- > 0 && at < size) out.push_back(data[at++]);
        return out;
    }
};

}  // namespace corvessa::fuzzing
