#pragma once
// The host's pointer report ("generation|cursor|mode", a user-data message of kind 47) and the
// cursor each named shape shows as.
#include <cstdint>
#include <optional>
#include <string_view>

#include "session/ZVHostPointer.h"
#include "platform/ViewModel.h"

namespace corvessa {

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
