#include "client/media/ZVHotkeyRouter.h"

namespace corvessa {

namespace {

constexpr int32_t kHighestUsage = 511;
constexpr int32_t kFirstModifierUsage = 224;  // left Control ... right Command: 224 ... 231
constexpr int32_t kLastModifierUsage = 231;

bool isModifierUsage(int32_t key) { return key >= kFirstModifierUsage && key <= kLastModifierUsage; }

}  // namespace

ZVHotkeyAction ZVHotkeyRouter::handleKey(const ZVHotkeyInput& input, bool isRepeat, const Send& send) {
    if (input.key < 0 || input.key > kHighestUsage) return ZVHotkeyAction::none;
    const bool wasDown = physical.count(input.key) != 0;
    const bool modifier = isModifierUsage(input.key);
    if (input.down) {
        physical.insert(input.key);
        if (suppressed.count(input.key)) {
            if (isRepeat) return ZVHotkeyAction::none;
            // Pressed again after a hotkey: a fresh press from here on.
            suppressed.erase(input.key);
            return modifier ? modifierKey(input, false, send) : match(input, send);
        }
        if (modifier) return modifierKey(input, wasDown, send);
        if (isRepeat || wasDown) return pass(input, send);
        return match(input, send);
    }
    physical.erase(input.key);
    if (suppressed.erase(input.key)) return ZVHotkeyAction::none;
    // The host never gets a release without its press.
    if (!wasDown && !sent.count(input.key)) return ZVHotkeyAction::none;
    if (modifier) return modifierKey(input, wasDown, send);
    return pass(input, send);
}

ZVHotkeyAction ZVHotkeyRouter::pass(const ZVHotkeyInput& input, const Send& send) {
    flushPending(input.nativeModifiers, send);
    if (input.down) {
        sent.insert(input.key);
    } else {
        sent.erase(input.key);
    }
    send(input.key, input.down, input.nativeModifiers);
    return ZVHotkeyAction::none;
}

ZVHotkeyAction ZVHotkeyRouter::modifierKey(const ZVHotkeyInput& input, bool wasDown, const Send& send) {
    bool mayStartHotkey = false;
    for (size_t slot = 0; slot <= ZVHotkeyProfile::releaseSlot; ++slot) {
        uint8_t modifiers = profile.bindings[slot].modifiers;
        if (modifiers != 0 && (modifiers & input.modifiers) == input.modifiers) mayStartHotkey = true;
    }
    if (!mayStartHotkey || !input.down) return pass(input, send);
    if (sent.count(input.key)) return pass(input, send);
    if (wasDown) return ZVHotkeyAction::none;
    pending.push_back(input);
    return ZVHotkeyAction::none;
}

ZVHotkeyAction ZVHotkeyRouter::match(const ZVHotkeyInput& input, const Send& send) {
    const int32_t key = input.matchKey.value_or(input.key);
    static constexpr ZVHotkeyAction actions[] = {ZVHotkeyAction::disconnect, ZVHotkeyAction::fullscreen,
                                                 ZVHotkeyAction::release};
    for (size_t slot = 0; slot <= ZVHotkeyProfile::releaseSlot; ++slot) {
        const ZVHotkeyBinding& binding = profile.bindings[slot];
        if (key == binding.key && input.modifiers == binding.modifiers) {
            releaseSentKeys(send);
            return actions[slot];
        }
    }
    return pass(input, send);
}

void ZVHotkeyRouter::flushPending(int32_t modifierState, const Send& send) {
    std::vector<ZVHotkeyInput> held;
    held.swap(pending);
    for (const auto& input : held) {
        if (input.down) {
            sent.insert(input.key);
        } else {
            sent.erase(input.key);
        }
        send(input.key, input.down, input.nativeModifiers);
    }
    held.clear();
    pending.swap(held);  // keeps the capacity
    for (int32_t usage = kFirstModifierUsage; usage <= kLastModifierUsage; ++usage) {
        if (physical.count(usage) && suppressed.count(usage)) {
            suppressed.erase(usage);
            sent.insert(usage);
            send(usage, true, modifierState);
        }
    }
}

void ZVHotkeyRouter::releaseSentKeys(const Send& send) {
    pending.clear();
    std::set<int32_t> released;
    released.swap(sent);
    for (int32_t key : released) send(key, false, 0);
    suppressed.insert(physical.begin(), physical.end());
}

}  // namespace corvessa
