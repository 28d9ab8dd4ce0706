#pragma once
// Decides, key event by key event, what of the captured keyboard reaches the host while local
// hotkeys are on: modifier presses that may start a hotkey are held back, the keys of a hotkey
// that fired are swallowed (with their repeats and releases), and the action is handed back.
// Keys are HID usages; modifier sets are Ctrl 1, Alt 2, Shift 4, Meta 8. Used on the thread
// where window events arrive, through the input capture.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "client/media/ZVHotkeyProfile.h"

namespace corvessa {

enum class ZVHotkeyAction : int { none = 0, disconnect = 1, fullscreen = 2, release = 3 };

// One key event as the router sees it.
struct ZVHotkeyInput {
    int32_t key = 0;              // usage sent to the host
    uint8_t modifiers = 0;        // the hotkey modifier set at the event
    bool down = false;
    int32_t nativeModifiers = 0;  // modifier state for the input record
    std::optional<int32_t> matchKey;  // usage matched against the bindings instead of `key`
};

class ZVHotkeyRouter {
public:
    // Sends one key record to the host through the capture, which also remembers it as held
    // (down) or forgets it (up).
    using Send = std::function<void(int32_t key, bool down, int32_t nativeModifiers)>;

    ZVHotkeyProfile profile;
    std::set<int32_t> physical;    // keys physically held
    std::set<int32_t> sent;        // keys whose press the host has and whose release it has not
    std::set<int32_t> suppressed;  // held keys hidden from the host
    std::vector<ZVHotkeyInput> pending;  // modifier presses held back, oldest first

    ZVHotkeyAction handleKey(const ZVHotkeyInput& input, bool isRepeat, const Send& send);
    // Held-back presses, then hidden modifiers that are still held, reach the host: a click or
    // scroll made with a modifier held arrives with that modifier down.
    void flushPending(int32_t modifierState, const Send& send);
    // Everything the host was sent is released; every key still held stays hidden from the host
    // until it is pressed again.
    void releaseSentKeys(const Send& send);

private:
    ZVHotkeyAction pass(const ZVHotkeyInput& input, const Send& send);
    ZVHotkeyAction modifierKey(const ZVHotkeyInput& input, bool wasDown, const Send& send);
    ZVHotkeyAction match(const ZVHotkeyInput& input, const Send& send);
};

}  // namespace corvessa
