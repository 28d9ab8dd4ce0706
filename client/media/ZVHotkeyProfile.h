#pragma once
// The four local hotkey slots (disconnect, full screen, release, and a kept fourth slot) read
// from a "hotkeys1:" token, with defaults and collision repair.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/ZVHotkeyBinding.h"

namespace corvessa {

struct ZVHotkeyProfile {
    static constexpr size_t disconnectSlot = 0;
    static constexpr size_t fullscreenSlot = 1;
    static constexpr size_t releaseSlot = 2;
    static constexpr size_t slotCount = 4;
    static constexpr size_t tokenByteLimit = 400;

    std::array<ZVHotkeyBinding, slotCount> bindings;

    // Texts fill slots 0..3 in order; missing or unparsable ones take the slot's default.
    explicit ZVHotkeyProfile(const std::vector<std::string_view>& texts = {});

    static const std::array<const char*, slotCount>& defaultTexts();
};

// "hotkeys1:" followed by binding texts separated by ","; any other token gives the defaults.
ZVHotkeyProfile parseHotkeysToken(std::optional<std::string_view> token);

}  // namespace corvessa
