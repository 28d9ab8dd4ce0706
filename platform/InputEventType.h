#pragma once
// The kinds of keyboard and mouse events and the modifier flags they carry, in AppKit's numbering,
// shared by the events a window receives (platform/InputEvent.h) and the events the host posts
// (platform/EventPosting.h).
#include <cstdint>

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

// The flags a key event carries for the key itself: numeric pad for the keypad and the arrows,
// function for the function and navigation keys (and the arrows), help for the help key.
uint64_t keyCodeExtraFlags(uint16_t keyCode);

// A point in global display coordinates: origin at the top left of the main display, y down.
struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

}  // namespace corvessa::platform
