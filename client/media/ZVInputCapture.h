#pragma once
// The controller's local keyboard and mouse capture: turns the key, button, scroll and pointer
// events of the session window into 16-byte input records for the host, remembers which keys and
// buttons the host holds so that everything can be released at once, recognises the capture
// release shortcut, and passes keys through the hotkey router while local hotkeys are on.
//
// Window events arrive on the main queue; the application may also release everything from
// another thread when the session ends, so the state sits behind one lock. The sender bridge runs
// under it (it only queues the record); the two callbacks run after it is released.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "client/media/ZVHotkeyProfile.h"
#include "client/media/ZVHotkeyRouter.h"
#include "platform/InputEvent.h"
#include "platform/ViewModel.h"

namespace corvessa {

// One input record, little-endian: u32 kind (1 key, 2 mouse button, 3 scroll, 4 pointer), i32 a,
// i32 b, u8 flag, three zero bytes.
using ZVInputRecord = std::array<uint8_t, 16>;

namespace ZVInputRecordKind {
inline constexpr uint32_t key = 1;
inline constexpr uint32_t mouseButton = 2;
inline constexpr uint32_t scroll = 3;
inline constexpr uint32_t pointer = 4;
}  // namespace ZVInputRecordKind

// The record with the flag at offset 12, or (mouse buttons) at offset 8 with byte 12 zero.
ZVInputRecord makeInputRecord(uint32_t kind, int32_t a, int32_t b, uint8_t flag, size_t flagOffset = 12);
// Field b of key records: both bits of a pair for each held modifier, whichever side.
int32_t inputModifierState(uint64_t modifierFlags);
// Ctrl 1, Alt 2, Shift 4, Meta 8.
uint8_t hotkeyModifierSet(uint64_t modifierFlags);

class ZVInputCapture {
public:
    using Sender = std::function<void(const ZVInputRecord&)>;

    explicit ZVInputCapture(Sender sender = {});

    // Set by the application before events flow.
    Sender senderBridge;
    std::function<void()> onCaptureReleaseShortcut;
    std::function<void(ZVHotkeyAction)> onLocalHotkey;

    // The one entry of the surface view: true when the event was consumed.
    bool handleEvent(const platform::InputEvent& event);
    // Key-up and button-up records for everything the host holds, then forgets it.
    void releaseAllInput();
    // Releases everything, forgets the physical key state and takes the new profile.
    void installProfile(const ZVHotkeyProfile& profile);
    ZVHotkeyProfile profile() const;

    bool relativeMouse() const;
    void setRelativeMouse(bool relative);
    // Where the remote picture lies in the session window (window coordinates); the surface
    // view writes it on every layout.
    platform::Rect videoViewport() const;
    void setVideoViewport(platform::Rect viewport);
    bool clampsToViewport() const;
    void setClampsToViewport(bool clamps);
    bool captureReleaseShortcutEnabled() const;
    void setCaptureReleaseShortcutEnabled(bool enabled);
    bool localHotkeysEnabled() const;
    void setLocalHotkeysEnabled(bool enabled);

    std::set<uint32_t> pressedKeys() const;
    std::set<uint32_t> pressedButtons() const;

private:
    enum class Callback { none, released, hotkey };
    struct Outcome {
        bool consumed = false;
        Callback callback = Callback::none;
        ZVHotkeyAction action = ZVHotkeyAction::none;
        bool reattachPointer = false;
    };

    void send(const ZVInputRecord& record);
    void sendRouterKey(int32_t key, bool down, int32_t nativeModifiers);
    ZVHotkeyRouter::Send routerSend();
    bool mouseButtonLocked(const platform::InputEvent& event);
    bool sendPointerLocked(const platform::InputEvent& event);
    void sendButtonLocked(uint32_t button, bool pressed);
    void releasePressedButtonsLocked();
    bool scrollLocked(const platform::InputEvent& event);
    bool modifierChangeLocked(const platform::InputEvent& event);
    void sendModifierKeyLocked(uint32_t usage, bool down, const platform::InputEvent& event);
    void keyLocked(const platform::InputEvent& event, Outcome& outcome);
    void captureReleaseLocked(Outcome& outcome);
    void releaseAllInputLocked();

    mutable std::mutex lock_;
    std::set<uint32_t> pressedKeys_;
    std::set<uint32_t> pressedButtons_;
    double preciseScrollX_ = 0;
    double preciseScrollY_ = 0;
    bool relativeMouse_ = false;
    platform::Rect videoViewport_;
    bool clampsToViewport_ = false;
    bool captureReleaseShortcutEnabled_ = false;
    std::set<uint16_t> swallowedKeyCodes_;
    bool localHotkeysEnabled_ = true;
    ZVHotkeyRouter hotkeyRouter_;
    std::set<uint32_t> physicalModifiers_;
};

}  // namespace corvessa
