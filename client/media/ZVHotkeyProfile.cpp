#include "client/media/ZVHotkeyProfile.h"

#include "common/CommandParsers.h"

namespace corvessa {

const std::array<const char*, ZVHotkeyProfile::slotCount>& ZVHotkeyProfile::defaultTexts() {
    static const std::array<const char*, slotCount> texts = {"F12", "F11", "Ctrl+Alt+Z", "F12"};
    return texts;
}

namespace {

ZVHotkeyBinding defaultBinding(size_t slot) {
    return *ZVHotkeyBinding::parse(std::string_view(ZVHotkeyProfile::defaultTexts()[slot]));
}

}  // namespace

ZVHotkeyProfile::ZVHotkeyProfile(const std::vector<std::string_view>& texts) {
    for (size_t slot = 0; slot < slotCount; ++slot) {
        std::optional<ZVHotkeyBinding> parsed;
        if (slot < texts.size()) parsed = ZVHotkeyBinding::parse(texts[slot]);
        bindings[slot] = parsed ? *parsed : defaultBinding(slot);
    }
    // Slots 0..2 must differ so every action stays reachable; the fourth slot takes no part.
    for (int pass = 0; pass < 3; ++pass) {
        bool colliding[3] = {false, false, false};
        bool any = false;
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                if (a != b && bindings[a] == bindings[b]) {
                    colliding[a] = true;
                    any = true;
                }
            }
        }
        if (!any) break;
        for (size_t slot = 0; slot < 3; ++slot) {
            if (colliding[slot]) bindings[slot] = defaultBinding(slot);
        }
    }
}

ZVHotkeyProfile parseHotkeysToken(std::optional<std::string_view> token) {
    constexpr std::string_view prefix = "hotkeys1:";
    if (!token || token->size() > ZVHotkeyProfile::tokenByteLimit || !token->starts_with(prefix)) {
        return ZVHotkeyProfile();
    }
    auto texts = splitKeepingEmpty(token->substr(prefix.size()), ',');
    return ZVHotkeyProfile(texts);
}

}  // namespace corvessa
