#pragma once
// The host's pointer report ("generation|cursor|mode", a user-data message of kind 47) and the
// cursor each named shape shows as.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ViewModel.h"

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

struct ZVHostPointerStatus {
    uint32_t generation = 0;
    ZVCursorKind cursor = ZVCursorKind::arrow;
    ZVHostPointer pointer;
    bool operator==(const ZVHostPointerStatus&) const = default;
};

// None for a malformed text; an unknown cursor name reads as the arrow.
std::optional<ZVHostPointerStatus> parseHostPointerStatus(std::string_view text);

// The cursor shown for a kind number; kinds without a shape of their own show the arrow.
platform::SystemCursor cursorForKind(int kind);

}  // namespace corvessa
