#pragma once
// Positional integer arguments with a default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// Optional sign, then one or more ASCII digits and nothing else, inside the signed 64-bit range.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

int64_t integerArgument(const std::vector<std::string>& arguments, int64_t index, int64_t fallback);

}  // namespace corvessa
