#include "platform/SdlInputEvents.h"

#include <cctype>

#include <SDL2/SDL.h>

namespace corvessa::platform {

namespace {

struct ModifierKey {
    uint32_t scancode;
    uint64_t deviceBit;
    uint64_t general;
};

// Left and right Control, Shift, Alt and GUI: the usages 224 ... 231.
constexpr ModifierKey kModifierKeys[] = {
    {SDL_SCANCODE_LCTRL, ModifierFlag::leftControl, ModifierFlag::control},
    {SDL_SCANCODE_LSHIFT, ModifierFlag::leftShift, ModifierFlag::shift},
    {SDL_SCANCODE_LALT, ModifierFlag::leftOption, ModifierFlag::option},
    {SDL_SCANCODE_LGUI, ModifierFlag::leftCommand, ModifierFlag::command},
    {SDL_SCANCODE_RCTRL, ModifierFlag::rightControl, ModifierFlag::control},
    {SDL_SCANCODE_RSHIFT, ModifierFlag::rightShift, ModifierFlag::shift},
    {SDL_SCANCODE_RALT, ModifierFlag::rightOption, ModifierFlag::option},
    {SDL_SCANCODE_RGUI, ModifierFlag::rightCommand, ModifierFlag::command},
};

const ModifierKey* modifierKey(uint32_t scancode) {
    for (const auto& key : kModifierKeys) {
        if (key.scancode == scancode) return &key;
    }
    return nullptr;
}

// The general flags follow the device bits: a class is held while either side is.
uint64_t withGeneralFlags(uint64_t deviceBits) {
    uint64_t flags = deviceBits;
    for (const auto& key : kModifierKeys) {
        if (deviceBits & key.deviceBit) flags |= key.general;
    }
    return flags;
}

uint64_t capsLockFlag(uint16_t sdlModifiers) { return (sdlModifiers & KMOD_CAPS) ? ModifierFlag::capsLock : 0; }

// SDL's buttons (1 left, 2 middle, 3 right, 4 and 5 the extra ones) in AppKit's numbering.
int64_t buttonNumber(uint8_t sdlButton) {
    switch (sdlButton) {
        case SDL_BUTTON_LEFT: return 0;
        case SDL_BUTTON_RIGHT: return 1;
        case SDL_BUTTON_MIDDLE: return 2;
        default: return int64_t(sdlButton) - 1;
    }
}

uint32_t pressedButtons(uint32_t sdlState) {
    uint32_t pressed = 0;
    for (uint8_t button = 1; button <= 8; ++button) {
        int64_t number = buttonNumber(button);
        if ((sdlState & SDL_BUTTON(button)) && number >= 0 && number < 32) pressed |= 1u << number;
    }
    return pressed;
}

Point windowPoint(int x, int y, int windowHeight) { return Point{double(x), double(windowHeight - y)}; }

}  // namespace

SdlInputEvents::SdlInputEvents(KeyCodeForUsage keyCodeForUsage) : keyCodeForUsage_(std::move(keyCodeForUsage)) {}

InputEvent SdlInputEvents::modifierChange(uint32_t scancode, bool down, uint64_t capsLock) {
    const ModifierKey* key = modifierKey(scancode);
    uint64_t deviceBits = modifierFlags_ & ~(ModifierFlag::control | ModifierFlag::shift | ModifierFlag::option |
                                             ModifierFlag::command);
    if (down) {
        deviceBits |= key->deviceBit;
    } else {
        deviceBits &= ~key->deviceBit;
    }
    modifierFlags_ = withGeneralFlags(deviceBits);
    InputEvent event;
    event.type = InputEventType::flagsChanged;
    event.keyCode = keyCodeForUsage_ ? keyCodeForUsage_(scancode).value_or(0) : 0;
    event.modifierFlags = modifierFlags_ | capsLock;
    return event;
}

std::vector<InputEvent> SdlInputEvents::translate(const SDL_Event& sdl, int windowHeight) {
    std::vector<InputEvent> events;
    switch (sdl.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const bool down = sdl.type == SDL_KEYDOWN;
            const uint32_t scancode = sdl.key.keysym.scancode;
            const uint64_t capsLock = capsLockFlag(sdl.key.keysym.mod);
            if (modifierKey(scancode)) {
                // Modifier keys do not repeat; a change of the held set is one flags-changed event.
                if (!sdl.key.repeat) events.push_back(modifierChange(scancode, down, capsLock));
                break;
            }
            auto code = keyCodeForUsage_ ? keyCodeForUsage_(scancode) : std::nullopt;
            if (!code) break;
            if (scancode == SDL_SCANCODE_CAPSLOCK) {
                // Caps lock is a state: each press turns it on or off, as SDL's lock flag shows.
                if (down && !sdl.key.repeat) {
                    InputEvent event;
                    event.type = InputEventType::flagsChanged;
                    event.keyCode = *code;
                    event.modifierFlags = modifierFlags_ | capsLock;
                    events.push_back(event);
                }
                break;
            }
            InputEvent event;
            event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
            event.keyCode = *code;
            event.isRepeat = down && sdl.key.repeat != 0;
            event.modifierFlags = modifierFlags_ | capsLock | keyCodeExtraFlags(*code);
            SDL_Keycode symbol = sdl.key.keysym.sym;
            if (symbol > 0 && symbol < 128 && std::isprint(int(symbol))) {
                event.charactersIgnoringModifiers = std::string(1, char(symbol));
            }
            events.push_back(event);
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const bool down = sdl.type == SDL_MOUSEBUTTONDOWN;
            InputEvent event;
            event.buttonNumber = buttonNumber(sdl.button.button);
            if (event.buttonNumber < 0) break;
            if (event.buttonNumber == 0) {
                event.type = down ? InputEventType::leftMouseDown : InputEventType::leftMouseUp;
            } else if (event.buttonNumber == 1) {
                event.type = down ? InputEventType::rightMouseDown : InputEventType::rightMouseUp;
            } else {
                event.type = down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp;
            }
            event.locationInWindow = windowPoint(sdl.button.x, sdl.button.y, windowHeight);
            event.modifierFlags = modifierFlags_ | capsLockFlag(uint16_t(SDL_GetModState()));
            events.push_back(event);
            break;
        }
        case SDL_MOUSEMOTION: {
            InputEvent event;
            const uint32_t state = sdl.motion.state;
            if (state & SDL_BUTTON_LMASK) {
                event.type = InputEventType::leftMouseDragged;
                event.buttonNumber = 0;
            } else if (state & SDL_BUTTON_RMASK) {
                event.type = InputEventType::rightMouseDragged;
                event.buttonNumber = 1;
            } else if (state & (SDL_BUTTON_MMASK | SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK)) {
                event.type = InputEventType::otherMouseDragged;
                event.buttonNumber = (state & SDL_BUTTON_MMASK) ? 2 : (state & SDL_BUTTON_X1MASK) ? 3 : 4;
            } else {
                event.type = InputEventType::mouseMoved;
            }
            event.pressedMouseButtons = pressedButtons(state);
            event.locationInWindow = windowPoint(sdl.motion.x, sdl.motion.y, windowHeight);
            event.deltaX = sdl.motion.xrel;
            event.deltaY = sdl.motion.yrel;
            event.mouseDeltaX = sdl.motion.xrel;
            event.mouseDeltaY = sdl.motion.yrel;
            event.modifierFlags = modifierFlags_ | capsLockFlag(uint16_t(SDL_GetModState()));
            events.push_back(event);
            break;
        }
        case SDL_MOUSEWHEEL: {
            InputEvent event;
            event.type = InputEventType::scrollWheel;
            const double sign = sdl.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
            // Lines, positive up; AppKit counts horizontal scrolling positive to the left.
            event.scrollingDeltaY = sign * sdl.wheel.preciseY;
            event.scrollingDeltaX = -sign * sdl.wheel.preciseX;
            event.locationInWindow = windowPoint(sdl.wheel.mouseX, sdl.wheel.mouseY, windowHeight);
            event.modifierFlags = modifierFlags_ | capsLockFlag(uint16_t(SDL_GetModState()));
            events.push_back(event);
            break;
        }
        case SDL_WINDOWEVENT: {
            if (sdl.window.event != SDL_WINDOWEVENT_ENTER && sdl.window.event != SDL_WINDOWEVENT_LEAVE) break;
            InputEvent event;
            event.type = sdl.window.event == SDL_WINDOWEVENT_ENTER ? InputEventType::mouseEntered
                                                                   : InputEventType::mouseExited;
            int x = 0, y = 0;
            event.pressedMouseButtons = pressedButtons(SDL_GetMouseState(&x, &y));
            event.locationInWindow = windowPoint(x, y, windowHeight);
            event.modifierFlags = modifierFlags_;
            events.push_back(event);
            break;
        }
        default:
            break;
    }
    return events;
}

}  // namespace corvessa::platform
