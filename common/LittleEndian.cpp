#include "common/LittleEndian.h"

namespace corvessa {

namespace {
bool inside(int64_t offset, size_t width, ZVByteView data) {
    return offset >= 0 && uint64_t(offset) + width <= data.size();
}
}  // namespace

std::optional<uint16_t> readLittleEndianUInt16(int64_t offset, ZVByteView data) {
    if (!inside(offset, 2, data)) return std::nullopt;
    return loadLE16(data.data() + offset);
}

std::optional<uint32_t> readLittleEndianUInt32(int64_t offset, ZVByteView data) {
    if (!inside(offset, 4, data)) return std::nullopt;
    return loadLE32(data.data() + offset);
}

std::optional<uint64_t> readLittleEndianUInt64(int64_t offset, ZVByteView data) {
    if (!inside(offset, 8, data)) return std::nullopt;
    return loadLE64(data.data() + offset);
}

}  // namespace corvessa
