#include "session/ZVHotkeyBinding.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "common/CommandParsers.h"

namespace corvessa {

namespace {

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// White space and line breaks, as the binding texts may be typed with spaces around the "+".
bool isTrimmable(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isTrimmable(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isTrimmable(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::optional<uint8_t> modifierForWord(const std::string& word) {
    if (word == "ctrl" || word == "control") return ZVHotkeyModifier::ctrl;
    if (word == "alt" || word == "option") return ZVHotkeyModifier::alt;
    if (word == "shift") return ZVHotkeyModifier::shift;
    if (word == "meta" || word == "win" || word == "cmd" || word == "command") return ZVHotkeyModifier::meta;
    return std::nullopt;
}

constexpr std::pair<uint8_t, const char*> modifierNames[] = {
    {ZVHotkeyModifier::ctrl, "Ctrl"},
    {ZVHotkeyModifier::alt, "Alt"},
    {ZVHotkeyModifier::shift, "Shift"},
    {ZVHotkeyModifier::meta, "Meta"},
};

constexpr std::pair<uint8_t, const char*> modifierGlyphs[] = {
    {ZVHotkeyModifier::ctrl, "\xE2\x8C\x83"},   // U+2303
    {ZVHotkeyModifier::alt, "\xE2\x8C\xA5"},    // U+2325
    {ZVHotkeyModifier::shift, "\xE2\x87\xA7"},  // U+21E7
    {ZVHotkeyModifier::meta, "\xE2\x8C\x98"},   // U+2318
};

bool isFunctionKey(int32_t usage) { return (usage >= 58 && usage <= 69) || (usage >= 104 && usage <= 115); }

// Keys and combinations that would clash with the operating system or lock keys.
bool isReserved(int32_t key, uint8_t modifiers) {
    using namespace ZVHotkeyModifier;
    if (key == 57 || key == 70 || key == 71 || key == 72) return true;
    if (modifiers == 0 && !isFunctionKey(key)) return true;
    auto has = [&](uint8_t bits) { return (modifiers & bits) == bits; };
    if (key == 76 && has(ctrl | alt)) return true;
    if (key == 41 && has(alt | meta)) return true;
    if (key == 20 && has(ctrl | meta)) return true;
    if (has(meta) && (key == 43 || key == 44 || key == 11 || key == 16 || key == 20 || key == 26)) return true;
    return false;
}

}  // namespace

const std::map<std::string, ZVHotkeyKeyName>& makeHotkeyKeyNameTable() {
    static const std::map<std::string, ZVHotkeyKeyName> table = [] {
        std::vector<ZVHotkeyKeyName> names;
        for (int i = 0; i < 26; ++i) names.push_back({std::string(1, char('A' + i)), 4 + i});
        for (int i = 1; i <= 9; ++i) names.push_back({std::to_string(i), 29 + i});
        names.push_back({"0", 39});
        for (int i = 1; i <= 12; ++i) names.push_back({std::string("F").append(std::to_string(i)), 57 + i});
        for (int i = 13; i <= 24; ++i) names.push_back({std::string("F").append(std::to_string(i)), 91 + i});
        const std::pair<const char*, int32_t> named[] = {
            {"Enter", 40}, {"Escape", 41}, {"Backspace", 42}, {"Tab", 43}, {"Space", 44},
            {"Minus", 45}, {"Equal", 46}, {"BracketLeft", 47}, {"BracketRight", 48}, {"Backslash", 49},
            {"Semicolon", 51}, {"Quote", 52}, {"Backquote", 53}, {"Comma", 54}, {"Period", 55},
            {"Slash", 56}, {"CapsLock", 57}, {"PrintScreen", 70}, {"ScrollLock", 71}, {"Pause", 72},
            {"Insert", 73}, {"Home", 74}, {"PageUp", 75}, {"Delete", 76}, {"End", 77},
            {"PageDown", 78}, {"ArrowRight", 79}, {"ArrowLeft", 80}, {"ArrowDown", 81}, {"ArrowUp", 82},
        };
        for (const auto& [name, usage] : named) names.push_back({name, usage});
        std::map<std::string, ZVHotkeyKeyName> byLowercase;
        for (auto& entry : names) byLowercase.emplace(lowercased(entry.name), entry);
        return byLowercase;
    }();
    return table;
}

const std::map<uint16_t, int32_t>& makeMacKeyCodeToHIDTable() {
    static const std::map<uint16_t, int32_t> table = [] {
        const std::pair<uint16_t, int32_t> pairs[] = {
            {0, 4}, {11, 5}, {8, 6}, {2, 7}, {14, 8}, {3, 9}, {5, 10}, {4, 11}, {34, 12}, {38, 13}, {40, 14}, {37, 15},
            {46, 16}, {45, 17}, {31, 18}, {35, 19}, {12, 20}, {15, 21}, {1, 22}, {17, 23}, {32, 24}, {9, 25}, {13, 26}, {7, 27},
            {16, 28}, {6, 29}, {18, 30}, {19, 31}, {20, 32}, {21, 33}, {23, 34}, {22, 35}, {26, 36}, {28, 37}, {25, 38}, {29, 39},
            {36, 40}, {53, 41}, {51, 42}, {48, 43}, {49, 44}, {27, 45}, {24, 46}, {33, 47}, {30, 48}, {42, 49}, {41, 51}, {39, 52},
            {50, 53}, {43, 54}, {47, 55}, {44, 56}, {57, 57}, {122, 58}, {120, 59}, {99, 60}, {118, 61}, {96, 62}, {97, 63}, {98, 64},
            {100, 65}, {101, 66}, {109, 67}, {103, 68}, {111, 69}, {105, 70}, {107, 71}, {113, 72}, {114, 73}, {115, 74}, {116, 75}, {117, 76},
            {119, 77}, {121, 78}, {124, 79}, {123, 80}, {125, 81}, {126, 82}, {71, 83}, {75, 84}, {67, 85}, {78, 86}, {69, 87}, {76, 88},
            {83, 89}, {84, 90}, {85, 91}, {86, 92}, {87, 93}, {88, 94}, {89, 95}, {91, 96}, {92, 97}, {82, 98}, {65, 99}, {10, 100},
            {110, 101}, {81, 103}, {106, 107}, {64, 108}, {79, 109}, {80, 110}, {90, 111}, {129, 112}, {130, 113}, {131, 114}, {160, 115}, {95, 135},
            {94, 137}, {93, 139}, {104, 140}, {102, 141}, {59, 224}, {56, 225}, {58, 226}, {55, 227}, {62, 228}, {60, 229}, {61, 230}, {54, 231},
        };
        return std::map<uint16_t, int32_t>(std::begin(pairs), std::end(pairs));
    }();
    return table;
}

std::optional<uint16_t> macKeyCodeForHIDUsage(int32_t usage) {
    static const std::map<int32_t, uint16_t> inverse = [] {
        std::map<int32_t, uint16_t> byUsage;
        for (const auto& [code, tableUsage] : makeMacKeyCodeToHIDTable()) byUsage.emplace(tableUsage, code);
        return byUsage;
    }();
    auto found = inverse.find(usage);
    if (found == inverse.end()) return std::nullopt;
    return found->second;
}

std::optional<int32_t> hotkeyMatchKey(uint16_t virtualKeyCode) {
    // The Mac keys labelled F13..F15 are sent as PrintScreen..Pause but match bindings by label.
    if (virtualKeyCode == 105) return 104;
    if (virtualKeyCode == 107) return 105;
    if (virtualKeyCode == 113) return 106;
    const auto& table = makeMacKeyCodeToHIDTable();
    auto found = table.find(virtualKeyCode);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

std::optional<ZVHotkeyBinding> ZVHotkeyBinding::parse(std::optional<std::string_view> text) {
    if (!text || text->size() > 96) return std::nullopt;
    auto rawParts = splitKeepingEmpty(*text, '+');
    std::vector<std::string_view> parts;
    for (auto part : rawParts) {
        part = trimmed(part);
        if (part.empty()) return std::nullopt;
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;

    uint8_t modifiers = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto modifier = modifierForWord(lowercased(parts[i]));
        if (!modifier || (modifiers & *modifier)) return std::nullopt;
        modifiers |= *modifier;
    }

    std::string keyWord = lowercased(parts.back());
    if (keyWord == "esc") keyWord = "escape";
    else if (keyWord == "return") keyWord = "enter";
    else if (keyWord == "del") keyWord = "delete";
    const auto& names = makeHotkeyKeyNameTable();
    auto found = names.find(keyWord);
    if (found == names.end()) return std::nullopt;
    int32_t key = found->second.usage;
    if (isReserved(key, modifiers)) return std::nullopt;

    std::string canonical;
    for (const auto& [bit, name] : modifierNames) {
        if (modifiers & bit) {
            canonical += name;
            canonical += '+';
        }
    }
    canonical += found->second.name;
    return ZVHotkeyBinding{key, modifiers, canonical};
}

std::string ZVHotkeyBinding::displayText(const ZVHotkeyBinding& binding) {
    std::string text;
    for (const auto& [bit, glyph] : modifierGlyphs) {
        if (binding.modifiers & bit) text += glyph;
    }
    auto parts = splitKeepingEmpty(binding.canonical, '+');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!it->empty()) {
            text += *it;
            break;
        }
    }
    return text;
}

}  // namespace corvessa
