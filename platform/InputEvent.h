#pragma once
// One keyboard or mouse event of a window, as the view layer receives it: macOS virtual key
// codes, the raw modifier flags (device-independent bits plus the device bit of each side), the
// location in window coordinates with the origin at the bottom left, and the deltas with the
// signs AppKit gives them. Whatever shows a window on a real display maps its events into this
// shape where they enter (platform/SdlInputEvents.h).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ViewModel.h"

namespace corvessa::platform {

enum class InputEventType {
    keyDown,
    keyUp,
    flagsChanged,
    leftMouseDown,
    leftMouseUp,
    rightMouseDown,
    rightMouseUp,
    otherMouseDown,
    otherMouseUp,
    mouseMoved,
    leftMouseDragged,
    rightMouseDragged,
    otherMouseDragged,
    scrollWheel,
    mouseEntered,
    mouseExited,
};

namespace ModifierFlag {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t numericPad = 0x200000;
inline constexpr uint64_t help = 0x400000;
inline constexpr uint64_t function = 0x800000;
// The side of each held modifier key.
inline constexpr uint64_t leftControl = 0x1;
inline constexpr uint64_t leftShift = 0x2;
inline constexpr uint64_t rightShift = 0x4;
inline constexpr uint64_t leftCommand = 0x8;
inline constexpr uint64_t rightCommand = 0x10;
inline constexpr uint64_t leftOption = 0x20;
inline constexpr uint64_t rightOption = 0x40;
inline constexpr uint64_t rightControl = 0x2000;
}  // namespace ModifierFlag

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

// The flags a key event carries for the key itself: numeric pad for the keypad and the arrows,
// function for the function and navigation keys (and the arrows), help for the help key.
uint64_t keyCodeExtraFlags(uint16_t keyCode);

}  // namespace corvessa::platform
