#pragma once
// The display the host captures. Two backings: the X server named by $DISPLAY (Xlib), or an
// in-memory 1920x1080 display selected with CORVESSA_VIRTUAL_DISPLAY=1 (tests and demos on
// machines without an X server). Without either there is no display.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvessa::platform {

struct DisplayMode {
    std::string name;
    int64_t x = 0;
    int64_t y = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    int64_t refreshRate = 0;  // 0 when unknown
    bool isPrimary = true;
    bool isVirtual = false;
};

// Whether CORVESSA_VIRTUAL_DISPLAY=1 selects the in-memory display.
bool virtualDisplaySelected();
// Whether the desktop's input and cursor are the in-memory ones: the in-memory display is
// selected, or $DISPLAY names no X server.
bool inMemoryDesktop();

// The main display as it is now, or none when no display is available.
std::optional<DisplayMode> mainDisplay();

// Starts watching the X server (nothing for the in-memory desktop): the observer hears false when
// the server went away and true when one is back on the display, each once per change.
void observeDisplayConnection(std::function<void(bool connected)> observer);

// Whether the desktop is a Wayland session, of which X clients see only what runs on XWayland.
bool waylandSession();

// Tells the display that a user is active (resets the X screen saver), so a blanked display
// wakes. False when no display is available.
bool declareUserActivity();

// Whether the desktop is locked. X has no session lock of its own (screen lockers are ordinary
// clients), so a display that opens counts as unlocked; without a display the session cannot be
// read and counts as locked.
bool desktopLocked();

}  // namespace corvessa::platform
