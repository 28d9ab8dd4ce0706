#include "session/ZVHostPointer.h"

#include <array>
#include <cstddef>

namespace corvessa {

namespace {

constexpr std::array<std::string_view, 12> kCursorNames = {
    "arrow", "ibeam",     "hand",    "wait",      "progress",  "crosshair",
    "size-we", "size-ns", "size-nwse", "size-nesw", "size-all", "not-allowed",
};

}  // namespace

std::string_view cursorKindName(ZVCursorKind kind) { return kCursorNames[size_t(kind)]; }

std::optional<ZVCursorKind> cursorKindFromName(std::string_view name) {
    for (size_t index = 0; index < kCursorNames.size(); ++index) {
        if (kCursorNames[index] == name) return ZVCursorKind(index);
    }
    return std::nullopt;
}

}  // namespace corvessa
