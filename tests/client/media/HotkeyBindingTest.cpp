#include <gtest/gtest.h>

#include <string>

#include "session/ZVHotkeyBinding.h"
#include "client/media/ZVHotkeyProfile.h"

using namespace corvessa;

TEST(HotkeyBinding, Parses) {
    struct Case { std::string text; const char* canonical; int32_t key; uint8_t modifiers; };
    const Case accepted[] = {
        {"ctrl+alt+z", "Ctrl+Alt+Z", 29, 3},
        {" Control + Option + Z ", "Ctrl+Alt+Z", 29, 3},
        {"CTRL+ALT+Z", "Ctrl+Alt+Z", 29, 3},
        {"F5", "F5", 62, 0},
        {"F20", "F20", 111, 0},
        {"cmd+shift+esc", "Shift+Meta+Escape", 41, 12},
        {"Cmd+Escape", "Meta+Escape", 41, 8},
        {"shift+return", "Shift+Enter", 40, 4},
        {"Win+F12", "Meta+F12", 69, 8},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.text);
        auto binding = ZVHotkeyBinding::parse(std::string_view(c.text));
        ASSERT_TRUE(binding);
        EXPECT_EQ(binding->canonical, c.canonical);
        EXPECT_EQ(binding->key, c.key);
        EXPECT_EQ(binding->modifiers, c.modifiers);
    }
    const std::string refused[] = {
        "Ctrl+Alt", "Ctrl++Z", "Hyper+Z", "Ctrl+Control+Z", "Ctrl+Ctrl+Z",
        "Z", "Ctrl+CapsLock", "Ctrl+Alt+Delete", "Ctrl+Alt+Del", "Cmd+Tab", "Cmd+Shift+W",
        "Alt+Cmd+Esc", "Ctrl+Cmd+Q", "", "PrintScreen", "Ctrl+Pause", "+",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ZVHotkeyBinding::parse(std::string_view(text)));
    }
    EXPECT_FALSE(ZVHotkeyBinding::parse(std::nullopt));
    // The byte limit counts the spaces around the parts: 96 bytes parse, 97 do not.
    EXPECT_TRUE(ZVHotkeyBinding::parse(std::string_view("Ctrl+Alt+" + std::string(86, ' ') + "Z")));
    EXPECT_FALSE(ZVHotkeyBinding::parse(std::string_view("Ctrl+Alt+" + std::string(87, ' ') + "Z")));
}

TEST(HotkeyBinding, DisplayText) {
    EXPECT_EQ(ZVHotkeyBinding::parse(std::string_view("Ctrl+Alt+Z"))->displayText(), "\u2303\u2325Z");
    EXPECT_EQ(ZVHotkeyBinding::parse(std::string_view("cmd+shift+esc"))->displayText(), "\u21e7\u2318Escape");
    EXPECT_EQ(ZVHotkeyBinding::parse(std::string_view("F12"))->displayText(), "F12");
}

TEST(HotkeyBinding, KeyCodeTables) {
    const auto& table = makeMacKeyCodeToHIDTable();
    EXPECT_EQ(table.size(), 120u);
    EXPECT_EQ(table.at(0), 4);     // A
    EXPECT_EQ(table.at(105), 70);  // the Mac F13 key reaches the host as PrintScreen
    EXPECT_EQ(table.at(54), 231);
    EXPECT_EQ(hotkeyMatchKey(105), 104);  // ...but matches a binding of F13
    EXPECT_EQ(hotkeyMatchKey(113), 106);
    EXPECT_EQ(hotkeyMatchKey(122), 58);
    // Read backwards for keys that arrive as usages: PrintScreen is the table's, F13 has no code.
    EXPECT_EQ(macKeyCodeForHIDUsage(70), 105);
    EXPECT_EQ(macKeyCodeForHIDUsage(231), 54);
    EXPECT_FALSE(macKeyCodeForHIDUsage(104));
    EXPECT_FALSE(macKeyCodeForHIDUsage(50));
    EXPECT_EQ(hotkeyMatchKey(200), std::nullopt);
    EXPECT_EQ(makeHotkeyKeyNameTable().at("pagedown").name, "PageDown");
}

TEST(HotkeyProfile, DefaultsAndCollisions) {
    auto canonicals = [](const ZVHotkeyProfile& profile) {
        std::string joined;
        for (const auto& binding : profile.bindings) joined += binding.canonical + ";";
        return joined;
    };
    EXPECT_EQ(canonicals(parseHotkeysToken(std::nullopt)), "F12;F11;Ctrl+Alt+Z;F12;");
    EXPECT_EQ(canonicals(parseHotkeysToken("hotkeys1:F11")), "F12;F11;Ctrl+Alt+Z;F12;");
    EXPECT_EQ(canonicals(parseHotkeysToken("hotkeys1:F11,F12")), "F11;F12;Ctrl+Alt+Z;F12;");
    EXPECT_EQ(canonicals(parseHotkeysToken("hotkeys1:F10,,Ctrl+Shift+D")), "F10;F11;Ctrl+Shift+D;F12;");
    EXPECT_EQ(canonicals(parseHotkeysToken("hotkeys2:F10")), "F12;F11;Ctrl+Alt+Z;F12;");
    std::string longToken = "hotkeys1:F10," + std::string(401 - 13, 'x');
    ASSERT_EQ(longToken.size(), 401u);
    EXPECT_EQ(canonicals(parseHotkeysToken(longToken)), "F12;F11;Ctrl+Alt+Z;F12;");
    EXPECT_EQ(canonicals(parseHotkeysToken("hotkeys1:F1,F2,F3,F4,F5")), "F1;F2;F3;F4;");
}
