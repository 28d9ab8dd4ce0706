#pragma once
// UUIDs over libuuid: new ones are random and written upper-case; texts parse in either case.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa::platform {

using UuidBytes = std::array<uint8_t, 16>;

UuidBytes newUuid();
// The 36-character text (upper-case hexadecimal digits and hyphens).
std::string uuidText(const UuidBytes& uuid);
std::string newUuidText();
// The bytes of a 36-character UUID text in either case; none for anything else.
std::optional<UuidBytes> parseUuid(std::string_view text);

}  // namespace corvessa::platform
