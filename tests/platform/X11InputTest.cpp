// The host's input layers against a private Xvfb, seen by an ordinary X client there: posted
// keys, buttons, wheel steps and motion arrive as the client's events; the keyboard watch holds
// its key back from the client unless it lets it through; and the current cursor reads back as
// the standard shape it is.
#include <X11/cursorfont.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <mutex>

#include "platform/CursorImages.h"
#include "platform/EventPosting.h"
#include "platform/KeyboardTap.h"
#include "support/XEventRecorder.h"
#include "support/XvfbServer.h"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;
using testing::keyStrokes;
using testing::XEventRecorder;

class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = testing::XvfbServer::start(800, 600);
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        ::unsetenv("CORVESSA_VIRTUAL_DISPLAY");
        recorder = XEventRecorder::start(xvfb->display());
        ASSERT_TRUE(recorder);
    }
    // What a person's keyboard does: another client's XTest events.
    int xdotool(const std::string& arguments) {
        return std::system(("DISPLAY=" + xvfb->display() + " xdotool " + arguments + " >/dev/null 2>&1").c_str());
    }
    PostedEvent key(uint16_t code, bool down) {
        PostedEvent event;
        event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
        event.keyCode = code;
        return event;
    }

    std::unique_ptr<testing::XvfbServer> xvfb;
    std::unique_ptr<XEventRecorder> recorder;
};

TEST_F(X11InputTest, PostedEventsReachTheFocusedClient) {
    auto poster = systemEventPoster();
    ASSERT_TRUE(poster);
    // Shift held, A typed, Shift let go through a flags-changed event that clears it.
    ASSERT_TRUE(poster->post(key(56, true)));
    ASSERT_TRUE(poster->post(key(0, true)));
    ASSERT_TRUE(poster->post(key(0, false)));
    PostedEvent flags;
    flags.type = InputEventType::flagsChanged;
    ASSERT_TRUE(poster->post(flags));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return keyStrokes(events).size() == 4; }));
    EXPECT_EQ(keyStrokes(recorder->events()), (std::vector<std::string>{"+Shift_L", "+a", "-a", "-Shift_L"}));
    EXPECT_TRUE(recorder->events()[1].state & 1u);  // shift held
    EXPECT_EQ(poster->keyboardIdle(), true);
    recorder->clear();

    PostedEvent motion;
    motion.type = InputEventType::mouseMoved;
    motion.location = ScreenPoint{300, 200};
    ASSERT_TRUE(poster->post(motion));
    EXPECT_EQ(poster->pointerLocation(), (ScreenPoint{300, 200}));
    for (int64_t number : {0, 1, 2, 3}) {
        PostedEvent down;
        down.type = number == 0 ? InputEventType::leftMouseDown
                    : number == 1 ? InputEventType::rightMouseDown
                                  : InputEventType::otherMouseDown;
        down.buttonNumber = number;
        ASSERT_TRUE(poster->post(down));
        PostedEvent up = down;
        up.type = number == 0 ? InputEventType::leftMouseUp : number == 1 ? InputEventType::rightMouseUp
                                                                          : InputEventType::otherMouseUp;
        ASSERT_TRUE(poster->post(up));
    }
    PostedEvent wheel;
    wheel.type = InputEventType::scrollWheel;
    wheel.wheelVertical = 2;
    wheel.wheelHorizontal = -1;
    ASSERT_TRUE(poster->post(wheel));
    std::vector<unsigned> expected = {1, 3, 2, 8, 4, 4, 6};
    ASSERT_TRUE(recorder->waitFor([&](const auto& events) {
        size_t presses = 0;
        for (const auto& event : events) presses += event.type == "button-press";
        return presses == expected.size();
    }));
    std::vector<unsigned> buttons;
    for (const auto& event : recorder->events()) {
        if (event.type == "button-press") {
            buttons.push_back(event.button);
            EXPECT_EQ(event.x, 300);
            EXPECT_EQ(event.y, 200);
        }
    }
    EXPECT_EQ(buttons, expected);

    // However many steps an event asks for, the wheel turns a bounded number of clicks.
    recorder->clear();
    wheel.wheelVertical = 2147483647;
    wheel.wheelHorizontal = 0;
    ASSERT_TRUE(poster->post(wheel));
    ASSERT_TRUE(poster->post(key(0, true)));
    ASSERT_TRUE(poster->post(key(0, false)));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return keyStrokes(events).size() == 2; }));
    size_t clicks = 0;
    for (const auto& event : recorder->events()) clicks += event.type == "button-press" && event.button == 4;
    EXPECT_EQ(clicks, 64u);

    // Caps lock follows the press (on) and the release (off), whatever it was.
    ASSERT_TRUE(poster->post(key(57, true)));
    EXPECT_EQ(poster->capsLockState(), true);
    ASSERT_TRUE(poster->post(key(57, true)));
    EXPECT_EQ(poster->capsLockState(), true);
    EXPECT_EQ(poster->currentFlags() & ModifierFlag::capsLock, ModifierFlag::capsLock);
    ASSERT_TRUE(poster->post(key(57, false)));
    EXPECT_EQ(poster->capsLockState(), false);
}

TEST_F(X11InputTest, TheHeldKeyWaitsForTheWatchsDecision) {
    std::mutex lock;
    std::vector<TapEvent> seen;
    std::string failure;
    // The user's keys are swallowed, the host's own pass: as the local disconnect key decides.
    auto tap = startKeyboardTap(
        "test-tap", uint16_t(111),
        [&](const TapEvent& event) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(event);
            return event.userData == EventPoster::kHostEventMark ? TapDecision::pass : TapDecision::swallow;
        },
        failure);
    ASSERT_TRUE(tap) << failure;
    auto seenCount = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    };

    ASSERT_EQ(xdotool("key F12"), 0);
    ASSERT_EQ(xdotool("key a"), 0);
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return keyStrokes(events).size() == 2; }));
    // The user's F12 never reached the client; the watch saw its press and release.
    EXPECT_EQ(keyStrokes(recorder->events()), (std::vector<std::string>{"+a", "-a"}));
    ASSERT_GE(seenCount(), 2u);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(seen[0].type, TapEvent::Type::keyDown);
        EXPECT_EQ(seen[0].keyCode, 111);
        EXPECT_EQ(seen[0].userData, 0u);
        EXPECT_FALSE(seen[0].isRepeat);
        EXPECT_EQ(seen[1].type, TapEvent::Type::keyUp);
        seen.clear();
    }
    recorder->clear();

    // The host's own F12 passes on to the client, replayed by the grab.
    auto poster = systemEventPoster();
    ASSERT_TRUE(poster);
    ASSERT_TRUE(poster->post(key(111, true)));
    ASSERT_TRUE(poster->post(key(111, false)));
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return keyStrokes(events).size() == 2; }));
    EXPECT_EQ(keyStrokes(recorder->events()), (std::vector<std::string>{"+F12", "-F12"}));
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].userData, EventPoster::kHostEventMark);
        seen.clear();
    }

    // Modifier keys are only watched, with their side and whose they were.
    ASSERT_EQ(xdotool("keydown Shift_R"), 0);
    ASSERT_TRUE(poster->post(key(59, true)));
    ASSERT_TRUE(poster->post(key(59, false)));
    ASSERT_EQ(xdotool("keyup Shift_R"), 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (seenCount() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> guard(lock);
    // (xdotool may press and release other modifiers around the one it is asked for.)
    std::vector<TapEvent> rightShift, control;
    for (const auto& event : seen) {
        EXPECT_EQ(event.type, TapEvent::Type::flagsChanged);
        if (event.keyCode == 60) rightShift.push_back(event);
        if (event.keyCode == 59) control.push_back(event);
    }
    ASSERT_EQ(rightShift.size(), 2u);
    EXPECT_TRUE(rightShift[0].flags & ModifierFlag::rightShift);
    EXPECT_FALSE(rightShift[1].flags & ModifierFlag::rightShift);
    EXPECT_EQ(rightShift[0].userData, 0u);
    ASSERT_EQ(control.size(), 2u);
    EXPECT_TRUE(control[0].flags & ModifierFlag::leftControl);
    EXPECT_EQ(control[0].userData, EventPoster::kHostEventMark);
    EXPECT_EQ(control[1].userData, EventPoster::kHostEventMark);

    // Another key can be held instead; a key nothing else holds is refused to nobody.
    EXPECT_TRUE(tap->setHeldKey(uint16_t(103)));
    tap->stop();
}

TEST_F(X11InputTest, AModifierLetGoDuringAnotherClientsGrabIsSeenGoingUp) {
    std::mutex lock;
    std::vector<TapEvent> seen;
    std::string failure;
    auto tap = startKeyboardTap(
        "test-tap", uint16_t(111),
        [&](const TapEvent& event) {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(event);
            return TapDecision::swallow;
        },
        failure);
    ASSERT_TRUE(tap) << failure;
    auto lastShiftHeld = [&]() -> std::optional<bool> {
        std::lock_guard<std::mutex> guard(lock);
        for (auto event = seen.rbegin(); event != seen.rend(); ++event) {
            if (event->type == TapEvent::Type::flagsChanged && event->keyCode == 56) {
                return (event->flags & ModifierFlag::leftShift) != 0;
            }
        }
        return std::nullopt;
    };
    auto eventually = [](const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return condition();
    };

    ASSERT_EQ(xdotool("keydown Shift_L"), 0);
    ASSERT_TRUE(eventually([&] { return lastShiftHeld() == true; }));
    // Another client takes the whole keyboard (as a window manager does on Alt+Tab); the user
    // lets Shift go meanwhile; the grab ends.
    Display* other = XOpenDisplay(xvfb->display().c_str());
    ASSERT_TRUE(other);
    ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(other, False);
    ASSERT_EQ(xdotool("keyup Shift_L"), 0);
    XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    XCloseDisplay(other);
    EXPECT_TRUE(eventually([&] { return lastShiftHeld() == false; }));
    // The held key then comes with no modifier held.
    ASSERT_EQ(xdotool("key F12"), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(lock);
        return !seen.empty() && seen.back().type == TapEvent::Type::keyUp && seen.back().keyCode == 111;
    }));
    tap->stop();
}

TEST_F(X11InputTest, CurrentCursorReadsAsTheStandardShape) {
    auto service = systemCursorService();
    ASSERT_TRUE(service);
    auto iBeam = service->standardCursor(StandardCursor::iBeam);
    auto arrow = service->standardCursor(StandardCursor::arrow);
    ASSERT_TRUE(iBeam && arrow);
    EXPECT_NE(iBeam->argb, arrow->argb);
    ASSERT_EQ(xdotool("mousemove 400 300"), 0);
    auto before = service->currentCursor();
    ASSERT_TRUE(before);
    recorder->showCursor(XC_xterm);
    // The shape the server's cursor font draws, or, where a cursor theme replaces the font's
    // shapes, the theme's cursor of that name.
    auto isIBeam = [&](const CursorImage& cursor) {
        return cursor.name == "xterm" || (cursor.argb == iBeam->argb && cursor.hotX == iBeam->hotX &&
                                          cursor.hotY == iBeam->hotY && cursor.width == iBeam->width);
    };
    std::optional<CursorImage> current;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        current = service->currentCursor();
        if (current && isIBeam(*current)) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(current);
    EXPECT_TRUE(isIBeam(*current));
    EXPECT_FALSE(current->blank());
    EXPECT_NE(current->argb, before->argb);
    EXPECT_EQ(service->pointerLocation(), (ScreenPoint{400, 300}));
}

}  // namespace
}  // namespace corvessa::platform
