#pragma once
// Lower-case hexadecimal text of byte strings (digests, the session key, probe payloads).
#include <optional>
#include <string>
#include <string_view>

#include "common/Bytes.h"

namespace corvessa {

std::string hexStringFromData(ZVByteView data);
std::optional<ZVBytes> decodeHexSubstring(std::string_view text);
// Exactly 64 characters giving the 32 key bytes.
std::optional<ZVBytes> decodeSessionKeyHex(std::string_view text);

}  // namespace corvessa
