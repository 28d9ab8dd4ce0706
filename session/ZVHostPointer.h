#pragma once
// The host's pointer as both programs name it: the cursor kinds (their wire names) and the
// pointer mode with its position. Free of any window type, so the host's reports use it too.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvessa {

// The raw value of each case is its wire name; the case order gives the kind number 0-11.
enum class ZVCursorKind : uint8_t {
    arrow,
    ibeam,
    hand,
    wait,
    progress,
    crosshair,
    sizeWE,
    sizeNS,
    sizeNWSE,
    sizeNESW,
    sizeAll,
    notAllowed,
};

std::string_view cursorKindName(ZVCursorKind kind);
std::optional<ZVCursorKind> cursorKindFromName(std::string_view name);

struct ZVHostPointer {
    struct Position {
        int64_t x = 0;
        int64_t y = 0;
        bool operator==(const Position&) const = default;
    };
    bool relative = false;
    std::optional<Position> position;  // host pixels
    bool operator==(const ZVHostPointer&) const = default;
};

}  // namespace corvessa
