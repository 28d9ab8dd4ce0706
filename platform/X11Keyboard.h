#pragma once
// The X server's keyboard as the platform layer's X backings see it: macOS virtual key codes
// mapped to X key codes through the server's XKB key names (which name physical positions, so
// the host's own layout decides what a key types), and the key events this process posted itself.
#include <cstdint>
#include <map>
#include <optional>

struct _XDisplay;

namespace corvessa::platform {

class X11KeyCodes {
public:
    // The server's current key names; empty when it has no XKB names.
    static X11KeyCodes read(_XDisplay* display);

    std::optional<unsigned> keycodeFor(uint16_t macKeyCode) const;
    std::optional<uint16_t> macKeyCodeFor(unsigned keycode) const;

private:
    std::map<uint16_t, unsigned> toX_;
    std::map<unsigned, uint16_t> fromX_;
};

// Key events this process posts through XTest are written down before they go out, so that its
// own keyboard watch can tell them from the user's (X events carry no sender's mark).
void noteInjectedKey(unsigned keycode, bool down);
// Takes the oldest matching note made in the last two seconds; false when there is none.
bool takeInjectedKey(unsigned keycode, bool down);

}  // namespace corvessa::platform
