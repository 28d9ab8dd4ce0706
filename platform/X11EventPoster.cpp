// Posting into the X server with XTest on a connection of its own (opened again when the server
// comes back after going away): keys by their XKB position,
// buttons, wheel steps as the buttons 4 to 7, and motion to absolute root coordinates. X keeps
// the modifier state in the keys themselves, so the flags of an event only matter where X has no
// key for them: a flags-changed event lets go of modifier keys whose flag it clears, and caps lock
// is a state (the controller sends its press when it turned on and its release when it turned off).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/Display.h"
#include "platform/EventPosting.h"
#include "platform/X11DisplayWatch.h"
#include "platform/X11Errors.h"
#include "platform/X11Keyboard.h"

namespace corvessa::platform {

namespace {

// A single event may ask for any number of wheel steps; more than this many clicks of one event
// would only flood the desktop.
constexpr int32_t kMostWheelClicksPerEvent = 64;

constexpr uint16_t kCapsLockKeyCode = 57;

// The device flag of each modifier key (macOS key code).
const std::map<uint16_t, uint64_t>& modifierKeyFlags() {
    static const std::map<uint16_t, uint64_t> flags = {
        {59, ModifierFlag::leftControl},  {56, ModifierFlag::leftShift},   {58, ModifierFlag::leftOption},
        {55, ModifierFlag::leftCommand},  {62, ModifierFlag::rightControl}, {60, ModifierFlag::rightShift},
        {61, ModifierFlag::rightOption}, {54, ModifierFlag::rightCommand},
    };
    return flags;
}

unsigned xButton(int64_t buttonNumber) {
    switch (buttonNumber) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 2;
        case 3: return 8;
        case 4: return 9;
        default: return 0;
    }
}

class X11EventPoster : public EventPoster {
public:
    static std::shared_ptr<X11EventPoster> open() {
        uint64_t epoch = X11DisplayWatch::shared().epoch();
        auto connection = openConnection();
        if (!connection) return nullptr;
        return std::shared_ptr<X11EventPoster>(new X11EventPoster(std::move(connection), epoch));
    }

    std::optional<ScreenPoint> pointerLocation() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connectedLocked()) return std::nullopt;
        return connection_->pointerLocation();
    }

    uint64_t currentFlags() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connectedLocked()) return 0;
        return lockedModifiers() & LockMask ? ModifierFlag::capsLock : 0;
    }

    bool post(const PostedEvent& event) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connectedLocked()) return false;
        bool posted = false;
        switch (event.type) {
            case InputEventType::keyDown:
            case InputEventType::keyUp:
                posted = postKey(event.keyCode, event.type == InputEventType::keyDown);
                break;
            case InputEventType::flagsChanged:
                posted = releaseClearedModifiers(event.flags);
                break;
            case InputEventType::leftMouseDown:
            case InputEventType::rightMouseDown:
            case InputEventType::otherMouseDown:
            case InputEventType::leftMouseUp:
            case InputEventType::rightMouseUp:
            case InputEventType::otherMouseUp: {
                unsigned button = xButton(event.buttonNumber);
                if (button == 0) return false;
                bool down = event.type == InputEventType::leftMouseDown || event.type == InputEventType::rightMouseDown ||
                            event.type == InputEventType::otherMouseDown;
                posted = XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime) != 0;
                break;
            }
            case InputEventType::mouseMoved:
            case InputEventType::leftMouseDragged:
            case InputEventType::rightMouseDragged:
            case InputEventType::otherMouseDragged:
                posted = XTestFakeMotionEvent(display_, DefaultScreen(display_), int(std::lround(event.location.x)),
                                              int(std::lround(event.location.y)), CurrentTime) != 0;
                break;
            case InputEventType::scrollWheel:
                posted = wheel(event.wheelVertical, 4, 5) && wheel(event.wheelHorizontal, 7, 6);
                break;
            default:
                return false;
        }
        XFlush(display_);
        return posted && !connection_->lost();
    }

    std::optional<bool> capsLockState() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connectedLocked()) return std::nullopt;
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        return (state.locked_mods & LockMask) != 0;
    }

    std::optional<bool> keyboardIdle() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connectedLocked()) return std::nullopt;
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        return std::all_of(std::begin(keys), std::end(keys), [](char bits) { return bits == 0; });
    }

    // X has no session-wide setting; toolkits default to half a second.
    double doubleClickInterval() override { return 0.5; }

private:
    X11EventPoster(std::unique_ptr<X11Connection> connection, uint64_t epoch)
        : connection_(std::move(connection)),
          display_(connection_->get()),
          keyCodes_(X11KeyCodes::read(display_)),
          epoch_(epoch) {}

    static std::unique_ptr<X11Connection> openConnection() {
        auto connection = X11Connection::open();
        if (!connection) return nullptr;
        Display* display = connection->get();
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) return nullptr;
        // The poster's own requests are never held back by another client's server grab.
        XTestGrabControl(display, True);
        return connection;
    }

    // The connection is usable: when its server went away and a server is back on the display,
    // a new one replaces it (keys held on the old server are gone with it).
    bool connectedLocked() {
        auto& watch = X11DisplayWatch::shared();
        uint64_t epoch = watch.epoch();
        if (!connection_->lost() && epoch == epoch_) return true;
        if (!watch.connected()) return false;
        if (!connection_->lost() && connection_->probe()) {
            epoch_ = epoch;  // the same server answers (only the watch's own connection came back)
            return true;
        }
        auto connection = openConnection();
        if (!connection) return false;
        connection_ = std::move(connection);
        display_ = connection_->get();
        keyCodes_ = X11KeyCodes::read(display_);
        heldKeys_.clear();
        epoch_ = epoch;
        return true;
    }

    unsigned lockedModifiers() {
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
        return state.locked_mods;
    }

    bool fakeKey(unsigned keycode, bool down) {
        noteInjectedKey(keycode, down);
        if (down) {
            heldKeys_.insert(keycode);
        } else {
            heldKeys_.erase(keycode);
        }
        return XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime) != 0;
    }

    bool postKey(uint16_t macKeyCode, bool down) {
        auto keycode = keyCodes_.keycodeFor(macKeyCode);
        if (!keycode) return false;
        if (macKeyCode == kCapsLockKeyCode) {
            // A press asks for caps lock on, a release for off: one tap of the key when it differs.
            bool on = (lockedModifiers() & LockMask) != 0;
            if (on == down) return true;
            return fakeKey(*keycode, true) && fakeKey(*keycode, false);
        }
        return fakeKey(*keycode, down);
    }

    bool releaseClearedModifiers(uint64_t flags) {
        bool posted = true;
        for (const auto& [macCode, deviceFlag] : modifierKeyFlags()) {
            auto keycode = keyCodes_.keycodeFor(macCode);
            if (keycode && heldKeys_.count(*keycode) && !(flags & deviceFlag)) posted = fakeKey(*keycode, false) && posted;
        }
        return posted;
    }

    bool wheel(int32_t steps, unsigned positiveButton, unsigned negativeButton) {
        unsigned button = steps > 0 ? positiveButton : negativeButton;
        const int32_t clicks = int32_t(std::min<int64_t>(std::llabs(int64_t(steps)), kMostWheelClicksPerEvent));
        for (int32_t click = 0; click < clicks; ++click) {
            if (!XTestFakeButtonEvent(display_, button, True, CurrentTime)) return false;
            if (!XTestFakeButtonEvent(display_, button, False, CurrentTime)) return false;
        }
        return true;
    }

    std::mutex lock_;
    std::unique_ptr<X11Connection> connection_;
    Display* display_;
    X11KeyCodes keyCodes_;
    std::set<unsigned> heldKeys_;
    uint64_t epoch_;
};

}  // namespace

std::shared_ptr<EventPoster> systemEventPoster() {
    if (inMemoryDesktop()) return std::make_shared<MemoryEventPoster>();
    return X11EventPoster::open();
}

}  // namespace corvessa::platform
