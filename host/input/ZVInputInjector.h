#pragma once
// Replays the controller's 16-byte input records as the host's own keyboard and mouse: keeps the
// keys and buttons it holds for the guest, derives modifier flags from the modifier keys held,
// counts multiple clicks, maps absolute pointer positions into the captured display, and can
// release everything at once. One per host application; every injection and release runs under
// its lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/Bytes.h"
#include "host/media/ZVInputFrameGeometry.h"
#include "platform/EventPosting.h"

namespace corvessa {

// HID usage (keyboard page) -> macOS virtual key code; none for usages that are not injected.
std::optional<uint16_t> injectedKeyCode(uint32_t usage);
// The modifier flags of a set of held usages (device-independent bit plus the side's bit).
uint64_t modifierFlagsOfUsages(const std::set<int32_t>& usages);
// The flag bits the injector decides itself; every other bit stays as the session set it.
uint64_t managedFlagMask();

struct ZVClickCounter {
    struct Last {
        uint32_t button = 0;
        int64_t count = 0;
        uint64_t uptimeNanoseconds = 0;
        double x = 0;
        double y = 0;
    };
    std::optional<Last> last;
    std::map<uint32_t, int64_t> pressed;  // button -> click count of its down event
};

struct ZVInjectedMotion {
    platform::ScreenPoint point;
    uint64_t uptimeMilliseconds = 0;
};

class ZVInputInjector {
public:
    struct Environment {
        std::shared_ptr<platform::EventPoster> poster;  // none: nothing can be posted
        std::function<bool()> isTrusted;                // may this process post input (rechecked by the caller)
        std::function<bool()> hostCapsLock;             // caps lock on at the host
        // The host's own modifier state when it can be known (keyboard idle): caps lock or nothing.
        std::function<std::optional<uint64_t>()> hostModifierFlags;
        std::function<uint64_t()> uptimeNanoseconds;
        // Bounds of a display in global coordinates, and the main display's identifier.
        std::function<std::optional<ZVRect>(uint32_t displayID)> displayBounds;
        uint32_t mainDisplayID = 0;
    };

    explicit ZVInputInjector(Environment environment);

    // Posts one record (16 bytes or more) as an event; false when nothing was posted.
    bool inject(ZVByteView record, const std::optional<ZVInputFrameGeometry>& geometry);
    // Ups for every held button, then every held key, then the flags restored. Lock held.
    void releaseAllLocked();
    std::mutex& lock() { return lock_; }

    // The guest session the injector serves (set at admission). Lock held.
    uint64_t sessionLocked() const { return session_; }
    void setSessionLocked(uint64_t session) { session_ = session; }
    void setTargetDisplayID(uint32_t displayID);
    std::optional<ZVInjectedMotion> lastMotion();
    // Records refused for an unknown kind, usage or button.
    uint64_t droppedRecords();

private:
    bool injectKeyLocked(int32_t a, uint8_t flag);
    bool injectButtonLocked(int32_t a, uint8_t down);
    bool injectScrollLocked(int32_t horizontal, int32_t vertical);
    bool injectPointerLocked(int32_t x, int32_t y, bool relative, const std::optional<ZVInputFrameGeometry>& geometry);
    bool postLocked(platform::PostedEvent& event, uint64_t flags);
    uint64_t sourceFlagsLocked();
    uint64_t unmanagedLocked();
    bool hostCapsLockOn();
    platform::ScreenPoint pointerLocationLocked();

    Environment environment_;
    std::mutex lock_;
    std::set<int32_t> pressedKeys_;
    std::set<int32_t> pressedButtons_;
    ZVClickCounter clicks_;
    uint64_t session_ = 0;
    uint32_t targetDisplayID_ = 0;
    std::optional<ZVInjectedMotion> lastMotion_;
    std::optional<uint64_t> lastInjectedFlags_;
    uint64_t droppedRecords_ = 0;
};

}  // namespace corvessa
