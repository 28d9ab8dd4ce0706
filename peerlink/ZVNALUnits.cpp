#include "peerlink/ZVNALUnits.h"

#include <cstring>

namespace corvessa {

namespace {

// The length of the start code at position i: 3, 4, or 0 when there is none.
size_t startCodeAt(std::span<const uint8_t> data, size_t i) {
    size_t length = data.size();
    if (i + 4 <= length && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return 4;
    if (i + 3 <= length && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
    return 0;
}

}  // namespace

std::vector<std::span<const uint8_t>> splitNALUnits(std::span<const uint8_t> accessUnit) {
    std::vector<std::span<const uint8_t>> units;
    if (accessUnit.size() < 4) return units;
    size_t unitStart = 0;
    bool inUnit = false;
    auto finish = [&](size_t end) {
        while (end > unitStart && accessUnit[end - 1] == 0) --end;
        if (end > unitStart) units.push_back(accessUnit.subspan(unitStart, end - unitStart));
    };
    size_t i = 0;
    while (i < accessUnit.size()) {
        size_t code = startCodeAt(accessUnit, i);
        if (code == 0) {
            // A start code begins with a zero byte: the bytes up to the next zero are skipped at
            // once (a frame is mostly slice data, where zeros are rare).
            const void* zero = std::memchr(accessUnit.data() + i + 1, 0, accessUnit.size() - i - 1);
            i = zero ? size_t(static_cast<const uint8_t*>(zero) - accessUnit.data()) : accessUnit.size();
            continue;
        }
        if (inUnit) finish(i);
        i += code;
        unitStart = i;
        inUnit = true;
    }
    if (inUnit) finish(accessUnit.size());
    return units;
}

uint8_t nalUnitType(ZVVideoCodec codec, std::span<const uint8_t> unit) {
    if (unit.empty()) return 0;
    return codec == ZVVideoCodec::hevc ? uint8_t((unit[0] >> 1) & 0x3F) : uint8_t(unit[0] & 0x1F);
}

}  // namespace corvessa
