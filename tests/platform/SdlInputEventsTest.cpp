// SDL2's events of a window as the view layer receives them: key codes, synthesised modifier
// changes with their sides, the y flip, button numbers, drags and wheel signs.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <map>

#include "platform/SdlInputEvents.h"

namespace corvessa::platform {
namespace {

// A few usages of the shared key-code table: A, Z, F12, caps lock and the eight modifiers.
std::optional<uint16_t> keyCode(uint32_t usage) {
    static const std::map<uint32_t, uint16_t> codes = {{4, 0},     {29, 6},   {69, 111}, {57, 57},  {224, 59}, {225, 56},
                                                       {226, 58},  {227, 55}, {228, 62}, {229, 60}, {230, 61}, {231, 54},
                                                       {80, 123}};
    auto found = codes.find(usage);
    if (found == codes.end()) return std::nullopt;
    return found->second;
}

SDL_Event keyEvent(bool down, SDL_Scancode scancode, SDL_Keycode symbol = 0, bool repeat = false, uint16_t mod = 0) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = symbol;
    event.key.keysym.mod = mod;
    event.key.repeat = repeat ? 1 : 0;
    return event;
}

}  // namespace

TEST(SdlInputEvents, Keys) {
    SdlInputEvents events(keyCode);
    struct Step {
        const char* name;
        SDL_Event event;
        std::vector<std::pair<InputEventType, uint16_t>> expected;
        uint64_t flags;
    };
    const Step steps[] = {
        {"left shift: a modifier change with its side", keyEvent(true, SDL_SCANCODE_LSHIFT),
         {{InputEventType::flagsChanged, 56}}, ModifierFlag::shift | ModifierFlag::leftShift},
        {"right shift too", keyEvent(true, SDL_SCANCODE_RSHIFT), {{InputEventType::flagsChanged, 60}},
         ModifierFlag::shift | ModifierFlag::leftShift | ModifierFlag::rightShift},
        {"a modifier's repeat is nothing", keyEvent(true, SDL_SCANCODE_RSHIFT, 0, true), {}, 0},
        {"left shift up: shift stays for the right one", keyEvent(false, SDL_SCANCODE_LSHIFT),
         {{InputEventType::flagsChanged, 56}}, ModifierFlag::shift | ModifierFlag::rightShift},
        {"Z with shift held", keyEvent(true, SDL_SCANCODE_Z, 'z'), {{InputEventType::keyDown, 6}},
         ModifierFlag::shift | ModifierFlag::rightShift},
        {"right shift up", keyEvent(false, SDL_SCANCODE_RSHIFT), {{InputEventType::flagsChanged, 60}}, 0},
        {"the left arrow carries keypad and function", keyEvent(true, SDL_SCANCODE_LEFT),
         {{InputEventType::keyDown, 123}}, ModifierFlag::numericPad | ModifierFlag::function},
        {"a key without a code gives nothing", keyEvent(true, SDL_SCANCODE_F13), {}, 0},
        {"caps lock turned on", keyEvent(true, SDL_SCANCODE_CAPSLOCK, 0, false, KMOD_CAPS),
         {{InputEventType::flagsChanged, 57}}, ModifierFlag::capsLock},
        {"its release is nothing", keyEvent(false, SDL_SCANCODE_CAPSLOCK, 0, false, KMOD_CAPS), {}, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto translated = events.translate(step.event, 100);
        ASSERT_EQ(translated.size(), step.expected.size());
        for (size_t i = 0; i < translated.size(); ++i) {
            EXPECT_EQ(translated[i].type, step.expected[i].first);
            EXPECT_EQ(translated[i].keyCode, step.expected[i].second);
            EXPECT_EQ(translated[i].modifierFlags, step.flags);
        }
    }
    auto z = events.translate(keyEvent(true, SDL_SCANCODE_Z, 'z', true), 100);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_TRUE(z[0].isRepeat);
    EXPECT_EQ(z[0].charactersIgnoringModifiers, "z");
}

TEST(SdlInputEvents, Mouse) {
    SdlInputEvents events(keyCode);
    SDL_Event button{};
    button.type = SDL_MOUSEBUTTONDOWN;
    button.button.button = SDL_BUTTON_MIDDLE;
    button.button.x = 10;
    button.button.y = 0;
    auto pressed = events.translate(button, 300);
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].type, InputEventType::otherMouseDown);
    EXPECT_EQ(pressed[0].buttonNumber, 2);
    // The window's top row lies at y = its height.
    EXPECT_EQ(pressed[0].locationInWindow, (Point{10, 300}));
    button.type = SDL_MOUSEBUTTONUP;
    button.button.button = SDL_BUTTON_RIGHT;
    EXPECT_EQ(events.translate(button, 300)[0].type, InputEventType::rightMouseUp);
    button.button.button = SDL_BUTTON_X2;
    EXPECT_EQ(events.translate(button, 300)[0].buttonNumber, 4);

    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.state = SDL_BUTTON_LMASK | SDL_BUTTON_RMASK;
    motion.motion.x = 5;
    motion.motion.y = 290;
    motion.motion.xrel = -3;
    motion.motion.yrel = 4;
    auto moved = events.translate(motion, 300);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].type, InputEventType::leftMouseDragged);
    EXPECT_EQ(moved[0].locationInWindow, (Point{5, 10}));
    EXPECT_EQ(moved[0].mouseDeltaX, -3);
    EXPECT_EQ(moved[0].mouseDeltaY, 4);
    EXPECT_EQ(moved[0].pressedMouseButtons, 3u);
    motion.motion.state = SDL_BUTTON_X1MASK;
    EXPECT_EQ(events.translate(motion, 300)[0].type, InputEventType::otherMouseDragged);
    motion.motion.state = 0;
    EXPECT_EQ(events.translate(motion, 300)[0].type, InputEventType::mouseMoved);

    // Wheel: up stays positive, right becomes negative as AppKit counts it; a flipped wheel turns.
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.preciseY = 1;
    wheel.wheel.preciseX = 2;
    wheel.wheel.mouseX = 7;
    wheel.wheel.mouseY = 100;
    auto scrolled = events.translate(wheel, 300);
    ASSERT_EQ(scrolled.size(), 1u);
    EXPECT_EQ(scrolled[0].scrollingDeltaY, 1);
    EXPECT_EQ(scrolled[0].scrollingDeltaX, -2);
    EXPECT_FALSE(scrolled[0].hasPreciseScrollingDeltas);
    EXPECT_EQ(scrolled[0].locationInWindow, (Point{7, 200}));
    wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    EXPECT_EQ(events.translate(wheel, 300)[0].scrollingDeltaY, -1);
}

}  // namespace corvessa::platform
