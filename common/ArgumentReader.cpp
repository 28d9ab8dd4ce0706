#include "common/ArgumentReader.h"

#include <charconv>

namespace corvessa {

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse the magnitude as unsigned so that the most negative value still fits.
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(magnitude);
}

int64_t integerArgument(const std::vector<std::string>& arguments, int64_t index, int64_t fallback) {
    if (index < 0 || uint64_t(index) >= arguments.size()) return fallback;
    return parseDecimalInteger(arguments[size_t(index)]).value_or(fallback);
}

}  // namespace corvessa
