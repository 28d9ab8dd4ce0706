#pragma once
// Where SDL2's keyboard and mouse events of a window enter the view layer: scancodes (which are
// USB HID keyboard usages) become macOS virtual key codes through the table the caller gives;
// modifier keys become flags-changed events carrying the raw modifier flags with the side of each
// held key; the y axis is flipped once, so locations count upwards from the window's bottom edge;
// buttons, drags and wheel signs take AppKit's numbering and signs. Main queue only.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/InputEvent.h"

union SDL_Event;

namespace corvessa::platform {

class SdlInputEvents {
public:
    // The virtual key code of a HID usage, or none for keys that have no code.
    using KeyCodeForUsage = std::function<std::optional<uint16_t>(uint32_t usage)>;

    explicit SdlInputEvents(KeyCodeForUsage keyCodeForUsage);

    // The window events one SDL event gives (often one, none for keys without a code and for
    // events of other kinds). windowHeight is the window's height in points, for the flip.
    std::vector<InputEvent> translate(const SDL_Event& event, int windowHeight);

    // The raw modifier flags now held (without caps lock).
    uint64_t modifierFlags() const { return modifierFlags_; }

private:
    InputEvent modifierChange(uint32_t scancode, bool down, uint64_t capsLock);

    KeyCodeForUsage keyCodeForUsage_;
    uint64_t modifierFlags_ = 0;
};

}  // namespace corvessa::platform
