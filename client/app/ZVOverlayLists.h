#pragma once
// The host's lists as the overlay's menus show them: its displays (kind 36) and the other guests
// of the session (kind 40).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvessa {

struct ZVDisplayMenu {
    std::vector<std::pair<int64_t, std::string>> displays;  // host index, menu title
    size_t primary = 0;  // position of the last primary display among them
};

// Elements separated by ";" (empty ones dropped), the first skipped; each further one
// "index|name|...|width|height|rate|primary" with at least 8 fields and a decimal index.
ZVDisplayMenu parseDisplayMenu(std::string_view text);

// Elements separated by ";" (empty ones dropped), the first skipped; each further one
// "id|name|flag" with a non-zero 32-bit id and a flag other than 1; an empty name reads
// "Connected device".
std::vector<std::pair<uint32_t, std::string>> parseGuestList(std::string_view text);

}  // namespace corvessa
