#pragma once
// The local disconnect key: armed by the parent, it watches the physical keyboard for its
// binding and reports the press. This is the arming surface the command channel drives; the
// keyboard watch itself lands with the local disconnect key, and until then arming reports that
// no keyboard watch could be installed.
#include <functional>
#include <mutex>

#include "client/media/ZVHotkeyBinding.h"

namespace corvessa {

class ZVHostLocalDisconnectKeyTap {
public:
    using PressHandler = std::function<void(const ZVHotkeyBinding&)>;
    // Reads whether the session may post input and watch the keyboard, for the failure line.
    using AccessReport = std::function<std::pair<bool, bool>()>;

    ZVHostLocalDisconnectKeyTap(PressHandler onPress, AccessReport access);

    // True when the key is armed with the binding.
    bool arm(const ZVHotkeyBinding& binding);
    void disarm();
    bool armed() const;
    ZVHotkeyBinding binding() const;
    const PressHandler& pressHandler() const { return onPress_; }

private:
    const PressHandler onPress_;
    const AccessReport access_;
    mutable std::mutex lock_;
    ZVHotkeyBinding binding_;
    bool armed_ = false;
};

}  // namespace corvessa
