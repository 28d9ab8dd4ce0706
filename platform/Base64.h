#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) over OpenSSL.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa::platform {

std::string base64Encode(std::span<const uint8_t> bytes);
// None for anything but whole, padded groups of the standard alphabet: white space, line
// breaks, a missing or misplaced "=" and other characters are refused.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace corvessa::platform
