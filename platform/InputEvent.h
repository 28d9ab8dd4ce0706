#pragma once
// One keyboard or mouse event of a window, as the view layer receives it: macOS virtual key
// codes, the raw modifier flags (device-independent bits plus the device bit of each side), the
// location in window coordinates with the origin at the bottom left, and the deltas with the
// signs AppKit gives them. Whatever shows a window on a real display maps its events into this
// shape where they enter (platform/SdlInputEvents.h).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/InputEventType.h"
#include "platform/ViewModel.h"

namespace corvessa::platform {

struct InputEvent {
    InputEventType type = InputEventType::mouseMoved;
    uint64_t modifierFlags = 0;
    uint16_t keyCode = 0;  // keys and modifier changes
    bool isRepeat = false;
    // The characters the key gives without modifiers, when they are known.
    std::optional<std::string> charactersIgnoringModifiers;
    int64_t buttonNumber = 0;  // 0 left, 1 right, 2 middle, 3 and 4 the extra buttons
    // The buttons held when the event happened, one bit per button number (bit 0 left).
    uint32_t pressedMouseButtons = 0;
    Point locationInWindow;
    // Pointer motion since the last event (positive right and down).
    double deltaX = 0;
    double deltaY = 0;
    // The device's own integer motion, when the event carries it.
    std::optional<int64_t> mouseDeltaX;
    std::optional<int64_t> mouseDeltaY;
    // Scrolling: positive up and left, in lines unless the deltas are precise (points).
    double scrollingDeltaX = 0;
    double scrollingDeltaY = 0;
    bool hasPreciseScrollingDeltas = false;

    bool isMouseButton() const {
        return type >= InputEventType::leftMouseDown && type <= InputEventType::otherMouseUp;
    }
    bool isMouseButtonDown() const {
        return type == InputEventType::leftMouseDown || type == InputEventType::rightMouseDown ||
               type == InputEventType::otherMouseDown;
    }
};

}  // namespace corvessa::platform
