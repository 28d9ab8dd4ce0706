#include "host/input/ZVInputInjector.h"

#include <algorithm>
#include <cmath>

#include "common/LittleEndian.h"

namespace corvessa {

namespace {

using platform::InputEventType;
using platform::PostedEvent;
namespace Flag = platform::ModifierFlag;

constexpr size_t kRecordBytes = 16;
constexpr uint32_t kCapsLockUsage = 0x39;
constexpr double kClickSlop = 4;  // points a second click may lie from the first

const std::map<uint32_t, uint16_t>& usageKeyCodes() {
    static const std::map<uint32_t, uint16_t> table = {
        {0x04, 0},   {0x05, 11},  {0x06, 8},   {0x07, 2},   {0x08, 14},  {0x09, 3},   {0x0a, 5},   {0x0b, 4},
        {0x0c, 34},  {0x0d, 38},  {0x0e, 40},  {0x0f, 37},  {0x10, 46},  {0x11, 45},  {0x12, 31},  {0x13, 35},
        {0x14, 12},  {0x15, 15},  {0x16, 1},   {0x17, 17},  {0x18, 32},  {0x19, 9},   {0x1a, 13},  {0x1b, 7},
        {0x1c, 16},  {0x1d, 6},   {0x1e, 18},  {0x1f, 19},  {0x20, 20},  {0x21, 21},  {0x22, 23},  {0x23, 22},
        {0x24, 26},  {0x25, 28},  {0x26, 25},  {0x27, 29},  {0x28, 36},  {0x29, 53},  {0x2a, 51},  {0x2b, 48},
        {0x2c, 49},  {0x2d, 27},  {0x2e, 24},  {0x2f, 33},  {0x30, 30},  {0x31, 42},  {0x32, 42},  {0x33, 41},
        {0x34, 39},  {0x35, 50},  {0x36, 43},  {0x37, 47},  {0x38, 44},  {0x39, 57},  {0x3a, 122}, {0x3b, 120},
        {0x3c, 99},  {0x3d, 118}, {0x3e, 96},  {0x3f, 97},  {0x40, 98},  {0x41, 100}, {0x42, 101}, {0x43, 109},
        {0x44, 103}, {0x45, 111}, {0x46, 105}, {0x47, 107}, {0x48, 113}, {0x49, 114}, {0x4a, 115}, {0x4b, 116},
        {0x4c, 117}, {0x4d, 119}, {0x4e, 121}, {0x4f, 124}, {0x50, 123}, {0x51, 125}, {0x52, 126}, {0x53, 71},
        {0x54, 75},  {0x55, 67},  {0x56, 78},  {0x57, 69},  {0x58, 76},  {0x59, 83},  {0x5a, 84},  {0x5b, 85},
        {0x5c, 86},  {0x5d, 87},  {0x5e, 88},  {0x5f, 89},  {0x60, 91},  {0x61, 92},  {0x62, 82},  {0x63, 65},
        {0x64, 10},  {0x65, 110}, {0x67, 81},  {0x68, 105}, {0x69, 107}, {0x6a, 113}, {0x6b, 106}, {0x6c, 64},
        {0x6d, 79},  {0x6e, 80},  {0x6f, 90},  {0x70, 129}, {0x71, 130}, {0x72, 131}, {0x73, 160}, {0x87, 95},
        {0x89, 94},  {0x8b, 93},  {0x8c, 104}, {0x8d, 102}, {0xe0, 59},  {0xe1, 56},  {0xe2, 58},  {0xe3, 55},
        {0xe4, 62},  {0xe5, 60},  {0xe6, 61},  {0xe7, 54},
    };
    return table;
}

const std::map<int32_t, uint64_t>& modifierUsageFlags() {
    static const std::map<int32_t, uint64_t> table = {
        {0xE0, 0x40001},  {0xE1, 0x20002}, {0xE2, 0x80020}, {0xE3, 0x100008},
        {0xE4, 0x42000},  {0xE5, 0x20004}, {0xE6, 0x80040}, {0xE7, 0x100010},
    };
    return table;
}

platform::ScreenPoint clampedTo(platform::ScreenPoint point, const ZVRect& bounds) {
    return platform::ScreenPoint{std::clamp(point.x, bounds.x, bounds.x + bounds.width), std::clamp(point.y, bounds.y, bounds.y + bounds.height)};
}

}  // namespace

std::optional<uint16_t> injectedKeyCode(uint32_t usage) {
    auto found = usageKeyCodes().find(usage);
    if (found == usageKeyCodes().end()) return std::nullopt;
    return found->second;
}

uint64_t modifierFlagsOfUsages(const std::set<int32_t>& usages) {
    uint64_t flags = 0;
    for (int32_t usage : usages) {
        auto found = modifierUsageFlags().find(usage);
        if (found != modifierUsageFlags().end()) flags |= found->second;
    }
    return flags;
}

uint64_t managedFlagMask() {
    uint64_t mask = 0x1E10080;
    for (const auto& [usage, flags] : modifierUsageFlags()) mask |= flags;
    return mask;
}

ZVInputInjector::ZVInputInjector(Environment environment)
    : environment_(std::move(environment)), targetDisplayID_(environment_.mainDisplayID) {}

void ZVInputInjector::setTargetDisplayID(uint32_t displayID) {
    std::lock_guard<std::mutex> guard(lock_);
    targetDisplayID_ = displayID;
}

std::optional<ZVInjectedMotion> ZVInputInjector::lastMotion() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastMotion_;
}

uint64_t ZVInputInjector::droppedRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    return droppedRecords_;
}

bool ZVInputInjector::hostCapsLockOn() { return environment_.hostCapsLock && environment_.hostCapsLock(); }

uint64_t ZVInputInjector::sourceFlagsLocked() {
    return environment_.poster ? environment_.poster->currentFlags() : 0;
}

uint64_t ZVInputInjector::unmanagedLocked() { return sourceFlagsLocked() & ~managedFlagMask(); }

platform::ScreenPoint ZVInputInjector::pointerLocationLocked() {
    std::optional<platform::ScreenPoint> location;
    if (environment_.poster) location = environment_.poster->pointerLocation();
    return location.value_or(platform::ScreenPoint{0, 0});
}

bool ZVInputInjector::postLocked(PostedEvent& event, uint64_t flags) {
    if (!environment_.poster) return false;
    event.flags = flags;
    event.userData = platform::EventPoster::kHostEventMark;
    lastInjectedFlags_ = flags;
    return environment_.poster->post(event);
}

bool ZVInputInjector::inject(ZVByteView record, const std::optional<ZVInputFrameGeometry>& geometry) {
    if (environment_.isTrusted && !environment_.isTrusted()) return false;
    if (record.size() < kRecordBytes) return false;
    const uint32_t kind = loadLE32(record.data());
    const int32_t a = int32_t(loadLE32(record.data() + 4));
    const int32_t b = int32_t(loadLE32(record.data() + 8));
    const uint8_t flag = record[12];
    std::lock_guard<std::mutex> guard(lock_);
    switch (kind) {
        case 1: return injectKeyLocked(a, flag);
        case 2: return injectButtonLocked(a, record[8]);
        case 3: return injectScrollLocked(a, b);
        case 4: return injectPointerLocked(a, b, flag != 0, geometry);
        default:
            ++droppedRecords_;
            return false;
    }
}

bool ZVInputInjector::injectKeyLocked(int32_t a, uint8_t flag) {
    const uint32_t usage = uint32_t(a);
    auto keyCode = injectedKeyCode(usage);
    if (!keyCode) {
        ++droppedRecords_;
        return false;
    }
    const bool down = flag != 0;
    // The modifier bits of the record are not used: modifiers follow from the keys held.
    if (down) {
        pressedKeys_.insert(a);
    } else {
        pressedKeys_.erase(a);
    }
    PostedEvent event;
    event.type = down ? InputEventType::keyDown : InputEventType::keyUp;
    event.keyCode = *keyCode;
    const uint64_t source = sourceFlagsLocked();
    uint64_t flags = modifierFlagsOfUsages(pressedKeys_) | (source & ~managedFlagMask()) |
                     platform::keyCodeExtraFlags(*keyCode);
    if (hostCapsLockOn() || (down && usage == kCapsLockUsage && (source & Flag::capsLock))) flags |= Flag::capsLock;
    return postLocked(event, flags);
}

bool ZVInputInjector::injectButtonLocked(int32_t button, uint8_t downByte) {
    if (button < 1 || button > 5) {
        ++droppedRecords_;
        return false;
    }
    const bool down = downByte != 0;
    if (down) {
        pressedButtons_.insert(button);
    } else {
        pressedButtons_.erase(button);
    }
    const platform::ScreenPoint location = pointerLocationLocked();
    PostedEvent event;
    event.location = location;
    switch (button) {
        case 1:
            event.type = down ? InputEventType::leftMouseDown : InputEventType::leftMouseUp;
            event.buttonNumber = 0;
            break;
        case 3:
            event.type = down ? InputEventType::rightMouseDown : InputEventType::rightMouseUp;
            event.buttonNumber = 1;
            break;
        default:
            event.type = down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp;
            event.buttonNumber = button == 2 ? 2 : button - 1;
            break;
    }
    const uint32_t key = uint32_t(button);
    int64_t count = 1;
    if (down) {
        double interval = environment_.poster ? environment_.poster->doubleClickInterval() : 0;
        uint64_t limit = interval > 0 ? uint64_t(std::llround(std::min(interval, 60.0) * 1e9)) : 0;
        uint64_t now = environment_.uptimeNanoseconds ? environment_.uptimeNanoseconds() : 0;
        const auto& last = clicks_.last;
        if (last && last->button == key && now >= last->uptimeNanoseconds && now - last->uptimeNanoseconds < limit &&
            std::fabs(location.x - last->x) <= kClickSlop && std::fabs(location.y - last->y) <= kClickSlop) {
            count = last->count + 1;
        }
        clicks_.last = ZVClickCounter::Last{key, count, now, location.x, location.y};
        clicks_.pressed[key] = count;
    } else {
        auto found = clicks_.pressed.find(key);
        if (found != clicks_.pressed.end()) {
            count = found->second;
            clicks_.pressed.erase(found);
        }
    }
    event.clickState = count;
    uint64_t flags = unmanagedLocked() | modifierFlagsOfUsages(pressedKeys_);
    if (hostCapsLockOn()) flags |= Flag::capsLock;
    return postLocked(event, flags);
}

bool ZVInputInjector::injectScrollLocked(int32_t horizontal, int32_t vertical) {
    if (horizontal == 0 && vertical == 0) return false;
    PostedEvent event;
    event.type = InputEventType::scrollWheel;
    event.location = pointerLocationLocked();
    event.wheelVertical = vertical;
    event.wheelHorizontal = horizontal;
    uint64_t flags = unmanagedLocked() | modifierFlagsOfUsages(pressedKeys_);
    if (hostCapsLockOn()) flags |= Flag::capsLock;
    return postLocked(event, flags);
}

bool ZVInputInjector::injectPointerLocked(int32_t x, int32_t y, bool relative,
                                          const std::optional<ZVInputFrameGeometry>& geometry) {
    std::optional<ZVRect> bounds;
    if (environment_.displayBounds) bounds = environment_.displayBounds(targetDisplayID_);
    platform::ScreenPoint point;
    if (relative) {
        platform::ScreenPoint current = pointerLocationLocked();
        point = platform::ScreenPoint{current.x + double(x), current.y + double(y)};
        // The pointer never leaves the display the guest sees.
        if (bounds) point = clampedTo(point, *bounds);
    } else if (!geometry) {
        if (!bounds) return false;
        const double u = double(std::clamp(x, 0, 65535)) / 65535.0;
        const double v = double(std::clamp(y, 0, 65535)) / 65535.0;
        point = platform::ScreenPoint{bounds->x + bounds->width * u, bounds->y + bounds->height * v};
    } else {
        auto mapped = geometry->displayPoint(uint32_t(std::max(x, 0)), uint32_t(std::max(y, 0)));
        if (!mapped) return false;
        point = platform::ScreenPoint{mapped->first, mapped->second};
    }

    PostedEvent event;
    std::optional<uint32_t> dragged;
    if (pressedButtons_.count(1)) {
        event.type = InputEventType::leftMouseDragged;
        event.buttonNumber = 0;
        dragged = 1;
    } else if (pressedButtons_.count(3)) {
        event.type = InputEventType::rightMouseDragged;
        event.buttonNumber = 1;
        dragged = 3;
    } else if (!pressedButtons_.empty()) {
        for (int32_t button : {2, 4, 5}) {
            if (pressedButtons_.count(button)) {
                dragged = uint32_t(button);
                break;
            }
        }
        event.type = InputEventType::otherMouseDragged;
        event.buttonNumber = *dragged == 2 ? 2 : int64_t(*dragged) - 1;
    } else {
        event.type = InputEventType::mouseMoved;
    }
    if (clicks_.last && (std::fabs(point.x - clicks_.last->x) > kClickSlop || std::fabs(point.y - clicks_.last->y) > kClickSlop)) {
        clicks_.last.reset();
    }
    event.location = point;
    if (relative) {
        event.deltaX = x;
        event.deltaY = y;
    }
    if (dragged) {
        auto found = clicks_.pressed.find(*dragged);
        event.clickState = found == clicks_.pressed.end() ? 1 : found->second;
    }
    uint64_t flags = unmanagedLocked() | modifierFlagsOfUsages(pressedKeys_);
    if (hostCapsLockOn()) flags |= Flag::capsLock;
    uint64_t now = environment_.uptimeNanoseconds ? environment_.uptimeNanoseconds() : 0;
    lastMotion_ = ZVInjectedMotion{point, now / 1'000'000};
    return postLocked(event, flags);
}

void ZVInputInjector::releaseAllLocked() {
    std::set<int32_t> keys;
    std::set<int32_t> buttons;
    keys.swap(pressedKeys_);
    buttons.swap(pressedButtons_);
    const platform::ScreenPoint location = pointerLocationLocked();
    const bool capsLock = hostCapsLockOn();
    const uint64_t unmanaged = unmanagedLocked();
    auto post = [&](PostedEvent& event, uint64_t flags) {
        if (!environment_.poster) return;
        event.flags = flags;
        event.userData = platform::EventPoster::kHostEventMark;
        environment_.poster->post(event);
    };
    for (int32_t button : buttons) {
        if (button < 1 || button > 5) continue;
        PostedEvent event;
        event.location = location;
        event.type = button == 1 ? InputEventType::leftMouseUp
                     : button == 3 ? InputEventType::rightMouseUp
                                   : InputEventType::otherMouseUp;
        event.buttonNumber = button == 1 ? 0 : button == 3 ? 1 : button == 2 ? 2 : button - 1;
        auto found = clicks_.pressed.find(uint32_t(button));
        event.clickState = found == clicks_.pressed.end() ? 1 : found->second;
        post(event, unmanaged | modifierFlagsOfUsages(keys) | (capsLock ? Flag::capsLock : 0));
    }
    clicks_.last.reset();
    clicks_.pressed.clear();
    // Keys go up in ascending order, each with the modifiers still held after it.
    std::set<int32_t> remaining = keys;
    for (int32_t usage : keys) {
        remaining.erase(usage);
        auto keyCode = injectedKeyCode(uint32_t(usage));
        if (!keyCode) continue;
        PostedEvent event;
        event.type = InputEventType::keyUp;
        event.keyCode = *keyCode;
        post(event, modifierFlagsOfUsages(remaining) | unmanaged | platform::keyCodeExtraFlags(*keyCode) |
                        (capsLock ? Flag::capsLock : 0));
    }
    if (lastInjectedFlags_) {
        const uint64_t last = *lastInjectedFlags_;
        std::optional<uint64_t> host = environment_.hostModifierFlags ? environment_.hostModifierFlags() : std::nullopt;
        uint64_t finalFlags;
        bool needed = true;
        if (!host) {
            finalFlags = last & ~uint64_t(0xA00000);
        } else {
            finalFlags = (last & ~managedFlagMask()) | (*host & managedFlagMask());
            needed = finalFlags != last;
        }
        if (needed) {
            PostedEvent event;
            event.type = InputEventType::flagsChanged;
            event.location = location;
            post(event, finalFlags);
        }
        lastInjectedFlags_.reset();
    }
}

}  // namespace corvessa
