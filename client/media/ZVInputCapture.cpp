#include "client/media/ZVInputCapture.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>

#include "common/LittleEndian.h"
#include "platform/NativeWindow.h"

namespace corvessa {

namespace {

using platform::InputEvent;
using platform::InputEventType;
namespace Flag = platform::ModifierFlag;

// Rounds halves away from zero, then clamps to the i32 range; anything not finite counts as 0.
int32_t roundedClamped(double value) {
    if (!std::isfinite(value)) return 0;
    double rounded = std::round(value);
    rounded = std::clamp(rounded, double(std::numeric_limits<int32_t>::min()),
                         double(std::numeric_limits<int32_t>::max()));
    return int32_t(rounded);
}

int32_t clampedInt32(int64_t value) {
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The viewport's edges belong to it: a pointer on the window's top row lies at y = height.
bool insideViewport(platform::Point point, platform::Rect viewport) {
    return point.x >= viewport.x && point.x <= viewport.maxX() && point.y >= viewport.y && point.y <= viewport.maxY();
}

bool viewportUsable(platform::Rect viewport) { return viewport.width > 1 && viewport.height > 1; }

// macOS virtual key code -> the device bit of that modifier key.
const std::map<uint16_t, uint64_t>& modifierKeyMasks() {
    static const std::map<uint16_t, uint64_t> masks = {
        {59, Flag::leftControl}, {56, Flag::leftShift},  {60, Flag::rightShift}, {55, Flag::leftCommand},
        {54, Flag::rightCommand}, {58, Flag::leftOption}, {61, Flag::rightOption}, {62, Flag::rightControl},
    };
    return masks;
}

std::optional<uint32_t> recordButton(int64_t buttonNumber) {
    switch (buttonNumber) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 2;
        case 3: return 4;
        case 4: return 5;
        default: return std::nullopt;
    }
}

std::optional<uint32_t> usageForKeyCode(uint16_t keyCode) {
    const auto& table = makeMacKeyCodeToHIDTable();
    auto found = table.find(keyCode);
    if (found == table.end()) return std::nullopt;
    return uint32_t(found->second);
}

bool isReleaseShortcut(const InputEvent& event) {
    const uint64_t held = event.modifierFlags & (Flag::shift | Flag::control | Flag::option | Flag::command);
    if (held != (Flag::control | Flag::option)) return false;
    if (!event.charactersIgnoringModifiers || event.charactersIgnoringModifiers->empty()) return event.keyCode == 6;
    std::string lowered = *event.charactersIgnoringModifiers;
    for (auto& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lowered == "z";
}

}  // namespace

ZVInputRecord makeInputRecord(uint32_t kind, int32_t a, int32_t b, uint8_t flag, size_t flagOffset) {
    ZVInputRecord record{};
    storeLE32(record.data(), kind);
    storeLE32(record.data() + 4, uint32_t(a));
    storeLE32(record.data() + 8, uint32_t(b));
    record[12] = flag;
    if (flagOffset == 8) {
        record[8] = flag;
        record[12] = 0;
    }
    return record;
}

int32_t inputModifierState(uint64_t flags) {
    int32_t state = 0;
    if (flags & Flag::shift) state |= 0x0003;
    if (flags & Flag::control) state |= 0x00C0;
    if (flags & Flag::option) state |= 0x0300;
    if (flags & Flag::command) state |= 0x0C00;
    if (flags & Flag::numericPad) state |= 0x1000;
    if (flags & Flag::capsLock) state |= 0x2000;
    return state;
}

uint8_t hotkeyModifierSet(uint64_t flags) {
    uint8_t set = 0;
    if (flags & Flag::control) set |= ZVHotkeyModifier::ctrl;
    if (flags & Flag::option) set |= ZVHotkeyModifier::alt;
    if (flags & Flag::shift) set |= ZVHotkeyModifier::shift;
    if (flags & Flag::command) set |= ZVHotkeyModifier::meta;
    return set;
}

ZVInputCapture::ZVInputCapture(Sender sender) : senderBridge(std::move(sender)) {}

void ZVInputCapture::send(const ZVInputRecord& record) {
    if (senderBridge) senderBridge(record);
}

void ZVInputCapture::sendRouterKey(int32_t key, bool down, int32_t nativeModifiers) {
    if (down) {
        pressedKeys_.insert(uint32_t(key));
    } else {
        pressedKeys_.erase(uint32_t(key));
    }
    send(makeInputRecord(ZVInputRecordKind::key, key, nativeModifiers, down ? 1 : 0));
}

ZVHotkeyRouter::Send ZVInputCapture::routerSend() {
    return [this](int32_t key, bool down, int32_t nativeModifiers) { sendRouterKey(key, down, nativeModifiers); };
}

bool ZVInputCapture::handleEvent(const InputEvent& event) {
    Outcome outcome;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto flushHeldModifiers = [&] {
            if (localHotkeysEnabled_) hotkeyRouter_.flushPending(inputModifierState(event.modifierFlags), routerSend());
        };
        switch (event.type) {
            case InputEventType::leftMouseDown:
            case InputEventType::leftMouseUp:
            case InputEventType::rightMouseDown:
            case InputEventType::rightMouseUp:
            case InputEventType::otherMouseDown:
            case InputEventType::otherMouseUp:
                flushHeldModifiers();
                outcome.consumed = mouseButtonLocked(event);
                break;
            case InputEventType::mouseMoved:
            case InputEventType::leftMouseDragged:
            case InputEventType::rightMouseDragged:
            case InputEventType::otherMouseDragged:
                flushHeldModifiers();
                outcome.consumed = sendPointerLocked(event);
                break;
            case InputEventType::scrollWheel:
                flushHeldModifiers();
                outcome.consumed = scrollLocked(event);
                break;
            case InputEventType::flagsChanged:
                outcome.consumed = modifierChangeLocked(event);
                break;
            case InputEventType::keyDown:
            case InputEventType::keyUp:
                keyLocked(event, outcome);
                break;
            default:
                return false;
        }
    }
    if (outcome.reattachPointer) platform::setPointerDetached(false);
    if (outcome.callback == Callback::released && onCaptureReleaseShortcut) onCaptureReleaseShortcut();
    if (outcome.callback == Callback::hotkey && onLocalHotkey) onLocalHotkey(outcome.action);
    return outcome.consumed;
}

bool ZVInputCapture::mouseButtonLocked(const InputEvent& event) {
    auto button = recordButton(event.buttonNumber);
    if (!button) return false;
    const bool pressed = event.isMouseButtonDown();
    if (relativeMouse_) {
        sendButtonLocked(*button, pressed);
        return true;
    }
    if (viewportUsable(videoViewport_)) {
        if (clampsToViewport_ || insideViewport(event.locationInWindow, videoViewport_)) {
            // The host's pointer is where the click is before the click itself arrives.
            sendPointerLocked(event);
            sendButtonLocked(*button, pressed);
            return true;
        }
    }
    // Outside the picture only the release of a button the host holds goes out.
    if (pressed || !pressedButtons_.count(*button)) return false;
    sendButtonLocked(*button, false);
    return true;
}

void ZVInputCapture::sendButtonLocked(uint32_t button, bool pressed) {
    if (pressed) {
        pressedButtons_.insert(button);
    } else {
        pressedButtons_.erase(button);
    }
    send(makeInputRecord(ZVInputRecordKind::mouseButton, int32_t(button), 0, pressed ? 1 : 0, 8));
}

void ZVInputCapture::releasePressedButtonsLocked() {
    std::set<uint32_t> held;
    held.swap(pressedButtons_);
    for (uint32_t button : held) send(makeInputRecord(ZVInputRecordKind::mouseButton, int32_t(button), 0, 0, 8));
}

bool ZVInputCapture::sendPointerLocked(const InputEvent& event) {
    if (relativeMouse_) {
        int32_t dx = event.mouseDeltaX ? clampedInt32(*event.mouseDeltaX) : roundedClamped(event.deltaX);
        int32_t dy = event.mouseDeltaY ? clampedInt32(*event.mouseDeltaY) : roundedClamped(event.deltaY);
        if (dx == 0 && dy == 0) return true;
        send(makeInputRecord(ZVInputRecordKind::pointer, dx, dy, 1));
        return true;
    }
    const platform::Rect viewport = videoViewport_;
    if (!viewportUsable(viewport)) return false;
    platform::Point location = event.locationInWindow;
    if (!insideViewport(location, viewport)) {
        if (!clampsToViewport_) {
            // A drag that leaves the picture lets go of its buttons at the host.
            if (!pressedButtons_.empty()) releasePressedButtonsLocked();
            return false;
        }
        location.x = std::clamp(location.x, viewport.x, viewport.maxX());
        location.y = std::clamp(location.y, viewport.y, viewport.maxY());
    }
    auto normalised = [](double offset, double extent) {
        double value = std::round(offset / extent * 65535);
        return int32_t(std::clamp(std::isfinite(value) ? value : 0.0, 0.0, 65535.0));
    };
    // The record counts y down from the picture's top edge.
    int32_t x = normalised(location.x - viewport.x, viewport.width);
    int32_t y = normalised(viewport.maxY() - location.y, viewport.height);
    send(makeInputRecord(ZVInputRecordKind::pointer, x, y, 0));
    return true;
}

bool ZVInputCapture::scrollLocked(const InputEvent& event) {
    int32_t horizontal = 0;
    int32_t vertical = 0;
    auto finite = [](double value) { return std::isfinite(value) ? value : 0.0; };
    if (event.hasPreciseScrollingDeltas) {
        preciseScrollX_ -= finite(event.scrollingDeltaX) * 0.125;
        preciseScrollY_ += finite(event.scrollingDeltaY) * 0.125;
        double stepsX = std::trunc(preciseScrollX_);
        double stepsY = std::trunc(preciseScrollY_);
        preciseScrollX_ -= stepsX;
        preciseScrollY_ -= stepsY;
        horizontal = roundedClamped(stepsX);
        vertical = roundedClamped(stepsY);
    } else {
        horizontal = roundedClamped(-event.scrollingDeltaX);
        vertical = roundedClamped(event.scrollingDeltaY);
    }
    if (horizontal != 0 || vertical != 0) send(makeInputRecord(ZVInputRecordKind::scroll, horizontal, vertical, 0));
    return true;
}

bool ZVInputCapture::modifierChangeLocked(const InputEvent& event) {
    if (event.keyCode == 57) {
        sendModifierKeyLocked(57, (event.modifierFlags & Flag::capsLock) != 0, event);
        return true;
    }
    auto mask = modifierKeyMasks().find(event.keyCode);
    auto usage = usageForKeyCode(event.keyCode);
    if (mask != modifierKeyMasks().end() && usage) {
        sendModifierKeyLocked(*usage, (event.modifierFlags & mask->second) != 0, event);
        return true;
    }
    // Without a side to go by, the general flags say which modifiers are held.
    static constexpr std::pair<uint64_t, uint32_t> classes[] = {
        {Flag::control, 224}, {Flag::shift, 225}, {Flag::option, 226}, {Flag::command, 227}};
    bool sent = false;
    for (const auto& [flag, classUsage] : classes) {
        const bool active = (event.modifierFlags & flag) == flag;
        const auto& held = localHotkeysEnabled_ ? physicalModifiers_ : pressedKeys_;
        const bool isHeld = held.count(classUsage) != 0;
        if (active && !isHeld) {
            sendModifierKeyLocked(classUsage, true, event);
            sent = true;
        } else if (isHeld && !active) {
            sendModifierKeyLocked(classUsage, false, event);
            sent = true;
        }
    }
    return sent;
}

void ZVInputCapture::sendModifierKeyLocked(uint32_t usage, bool down, const InputEvent& event) {
    if (localHotkeysEnabled_) {
        if (down) {
            physicalModifiers_.insert(usage);
        } else {
            physicalModifiers_.erase(usage);
        }
        ZVHotkeyInput input{int32_t(usage), hotkeyModifierSet(event.modifierFlags), down,
                            inputModifierState(event.modifierFlags), std::nullopt};
        hotkeyRouter_.handleKey(input, false, routerSend());
        return;
    }
    if (down) {
        pressedKeys_.insert(usage);
    } else {
        pressedKeys_.erase(usage);
    }
    send(makeInputRecord(ZVInputRecordKind::key, int32_t(usage), inputModifierState(event.modifierFlags), down ? 1 : 0));
}

void ZVInputCapture::keyLocked(const InputEvent& event, Outcome& outcome) {
    const bool down = event.type == InputEventType::keyDown;
    if (localHotkeysEnabled_) {
        auto usage = usageForKeyCode(event.keyCode);
        if (!usage) return;
        ZVHotkeyInput input{int32_t(*usage), hotkeyModifierSet(event.modifierFlags), down,
                            inputModifierState(event.modifierFlags), hotkeyMatchKey(event.keyCode)};
        ZVHotkeyAction action = hotkeyRouter_.handleKey(input, event.isRepeat, routerSend());
        outcome.consumed = true;
        if (action == ZVHotkeyAction::release) {
            captureReleaseLocked(outcome);
        } else if (action == ZVHotkeyAction::disconnect || action == ZVHotkeyAction::fullscreen) {
            outcome.callback = Callback::hotkey;
            outcome.action = action;
        }
        return;
    }
    if (!down && swallowedKeyCodes_.erase(event.keyCode)) {
        outcome.consumed = true;
        return;
    }
    if (down && swallowedKeyCodes_.count(event.keyCode)) {
        if (event.isRepeat) {
            outcome.consumed = true;
            return;
        }
        swallowedKeyCodes_.erase(event.keyCode);
    }
    if (captureReleaseShortcutEnabled_ && down && isReleaseShortcut(event)) {
        swallowedKeyCodes_.insert(event.keyCode);
        captureReleaseLocked(outcome);
        outcome.consumed = true;
        return;
    }
    auto usage = usageForKeyCode(event.keyCode);
    if (!usage) return;
    if (down) {
        pressedKeys_.insert(*usage);
    } else {
        pressedKeys_.erase(*usage);
    }
    send(makeInputRecord(ZVInputRecordKind::key, int32_t(*usage), inputModifierState(event.modifierFlags), down ? 1 : 0));
    outcome.consumed = true;
}

void ZVInputCapture::captureReleaseLocked(Outcome& outcome) {
    releaseAllInputLocked();
    if (relativeMouse_) {
        relativeMouse_ = false;
        outcome.reattachPointer = true;
    }
    outcome.callback = Callback::released;
}

void ZVInputCapture::releaseAllInput() {
    std::lock_guard<std::mutex> guard(lock_);
    releaseAllInputLocked();
}

void ZVInputCapture::releaseAllInputLocked() {
    if (localHotkeysEnabled_) hotkeyRouter_.releaseSentKeys(routerSend());
    std::set<uint32_t> keys;
    keys.swap(pressedKeys_);
    for (uint32_t usage : keys) send(makeInputRecord(ZVInputRecordKind::key, int32_t(usage), 0, 0));
    releasePressedButtonsLocked();
    preciseScrollX_ = 0;
    preciseScrollY_ = 0;
}

void ZVInputCapture::installProfile(const ZVHotkeyProfile& profile) {
    std::lock_guard<std::mutex> guard(lock_);
    releaseAllInputLocked();
    hotkeyRouter_.releaseSentKeys(routerSend());
    hotkeyRouter_.physical.clear();
    hotkeyRouter_.suppressed.clear();
    physicalModifiers_.clear();
    hotkeyRouter_.profile = profile;
}

ZVHotkeyProfile ZVInputCapture::profile() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hotkeyRouter_.profile;
}

bool ZVInputCapture::relativeMouse() const {
    std::lock_guard<std::mutex> guard(lock_);
    return relativeMouse_;
}

void ZVInputCapture::setRelativeMouse(bool relative) {
    std::lock_guard<std::mutex> guard(lock_);
    relativeMouse_ = relative;
}

platform::Rect ZVInputCapture::videoViewport() const {
    std::lock_guard<std::mutex> guard(lock_);
    return videoViewport_;
}

void ZVInputCapture::setVideoViewport(platform::Rect viewport) {
    std::lock_guard<std::mutex> guard(lock_);
    videoViewport_ = viewport;
}

bool ZVInputCapture::clampsToViewport() const {
    std::lock_guard<std::mutex> guard(lock_);
    return clampsToViewport_;
}

void ZVInputCapture::setClampsToViewport(bool clamps) {
    std::lock_guard<std::mutex> guard(lock_);
    clampsToViewport_ = clamps;
}

bool ZVInputCapture::captureReleaseShortcutEnabled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return captureReleaseShortcutEnabled_;
}

void ZVInputCapture::setCaptureReleaseShortcutEnabled(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    captureReleaseShortcutEnabled_ = enabled;
}

bool ZVInputCapture::localHotkeysEnabled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return localHotkeysEnabled_;
}

void ZVInputCapture::setLocalHotkeysEnabled(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    localHotkeysEnabled_ = enabled;
}

std::set<uint32_t> ZVInputCapture::pressedKeys() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pressedKeys_;
}

std::set<uint32_t> ZVInputCapture::pressedButtons() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pressedButtons_;
}

}  // namespace corvessa
