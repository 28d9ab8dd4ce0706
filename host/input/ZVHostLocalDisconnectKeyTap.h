#pragma once
// The local disconnect key: once the parent arms it, a watch of the host's keyboard on a thread
// of its own swallows the binding's key pressed on the real keyboard and reports the press. Keys
// the host injects for its guest, and keys aimed at a controller program running on this same
// machine, pass through untouched.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "session/ZVHotkeyBinding.h"
#include "platform/DispatchQueue.h"
#include "platform/KeyboardTap.h"

namespace corvessa {

// The binding's key as a macOS key code: the shared key-code table read backwards, with the keys
// 105, 107 and 113 standing for F13, F14 and F15. None when the key has no code.
std::optional<uint16_t> keyCodeForBinding(const ZVHotkeyBinding& binding);

struct ZVHostLocalDisconnectPolicy {
    ZVHotkeyBinding binding;
    // Modifier keys held on the real keyboard, one bit each: 0 left control, 1 left shift, 2 left
    // option, 3 left command, 4 right control, 5 right shift, 6 right option, 7 right command.
    uint8_t physicalModifiers = 0;
    std::optional<uint16_t> heldKeyCode;  // the key whose press fired and whose release is to come
    bool held = false;

    // The hotkey modifier set (Ctrl 1, Alt 2, Shift 4, Meta 8) of the held modifier keys.
    uint8_t modifierSet() const;
};

class ZVHostLocalDisconnectKeyTap {
public:
    using PressHandler = std::function<void(const ZVHotkeyBinding&)>;
    // Whether a key event is aimed at the session client; the built-in test when absent.
    using WindowTarget = std::function<bool(const platform::TapEvent&)>;
    // Whether the session may post input and watch the keyboard, for the failure line.
    using AccessReport = std::function<std::pair<bool, bool>()>;
    using TapFactory = std::function<std::unique_ptr<platform::KeyboardTap>(
        std::optional<uint16_t> heldKey, platform::KeyboardTap::Handler handler, std::string& failure)>;

    ZVHostLocalDisconnectKeyTap(PressHandler onPress, AccessReport access, WindowTarget windowTarget = {},
                                TapFactory factory = {});
    ~ZVHostLocalDisconnectKeyTap();

    // True when the key is armed with the binding and its keyboard watch runs.
    bool arm(const ZVHotkeyBinding& binding);
    void disarm();
    // One event of the keyboard watch (its thread): pass it on or swallow it.
    platform::TapDecision handleEvent(const platform::TapEvent& event);

    bool armed() const;
    ZVHotkeyBinding binding() const;
    ZVHostLocalDisconnectPolicy policy() const;
    bool isSessionClientTarget(const platform::TapEvent& event) const;
    const std::optional<std::string>& sessionClientPath() const { return sessionClientPath_; }

private:
    void reportNoTap();

    const PressHandler onPress_;
    const AccessReport access_;
    const WindowTarget windowTarget_;
    const TapFactory factory_;
    const std::optional<std::string> sessionClientPath_;
    std::shared_ptr<platform::DispatchQueue> pressQueue_;

    std::mutex armLock_;  // one arm or disarm at a time; taken before lock_
    std::unique_ptr<platform::KeyboardTap> tap_;
    mutable std::mutex lock_;
    ZVHostLocalDisconnectPolicy policy_;
    bool armed_ = false;
};

}  // namespace corvessa
