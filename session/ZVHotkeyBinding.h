#pragma once
// Local hotkey bindings ("Ctrl+Alt+Z", "F12"), the key-name and key-code tables they are read
// against, and the match key of a macOS virtual key code. Key values are USB HID keyboard
// usages (page 7); modifier sets are Ctrl 1, Alt 2, Shift 4, Meta 8.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

namespace ZVHotkeyModifier {
inline constexpr uint8_t ctrl = 1;
inline constexpr uint8_t alt = 2;
inline constexpr uint8_t shift = 4;
inline constexpr uint8_t meta = 8;
}  // namespace ZVHotkeyModifier

struct ZVHotkeyBinding {
    int32_t key = 0;
    uint8_t modifiers = 0;
    std::string canonical;

    // None for an absent, over-long, malformed or reserved binding text.
    static std::optional<ZVHotkeyBinding> parse(std::optional<std::string_view> text);
    // Modifier glyphs (⌃⌥⇧⌘) followed by the key name: "Ctrl+Alt+Z" shows as ⌃⌥Z.
    static std::string displayText(const ZVHotkeyBinding& binding);
    std::string displayText() const { return displayText(*this); }

    friend bool operator==(const ZVHotkeyBinding&, const ZVHotkeyBinding&) = default;
};

struct ZVHotkeyKeyName {
    std::string name;  // as written in the table: the canonical spelling
    int32_t usage;
};

// Lower-cased key name -> canonical name and usage; built once, then only read.
const std::map<std::string, ZVHotkeyKeyName>& makeHotkeyKeyNameTable();
// macOS virtual key code -> HID usage (120 pairs); built once, then only read.
const std::map<uint16_t, int32_t>& makeMacKeyCodeToHIDTable();
// The macOS virtual key code of a usage: the key-code table read backwards (no two codes share a
// usage); none for usages the table does not hold, such as F13 ... F15.
std::optional<uint16_t> macKeyCodeForHIDUsage(int32_t usage);
// The usage a binding is matched against: F13..F15 keep their own names; none outside the table.
std::optional<int32_t> hotkeyMatchKey(uint16_t virtualKeyCode);

}  // namespace corvessa
