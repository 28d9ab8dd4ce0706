#pragma once
// The controller's local keyboard and mouse capture as the application wires it: where input
// records go, the hotkey profile, the pointer mode, and releasing everything held. Capturing
// window events arrives with the media subsystem.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "client/media/ZVHotkeyProfile.h"
#include "platform/ViewModel.h"

namespace corvessa {

// One 16-byte input record: u32 kind 1..4, i32 a, i32 b, u8 flag, three zero bytes.
using ZVInputRecord = std::array<uint8_t, 16>;

enum class ZVHotkeyAction { none, disconnect, fullscreen, release };

class ZVInputCapture {
public:
    std::function<void(const ZVInputRecord&)> senderBridge;
    std::function<void()> onCaptureReleaseShortcut;
    std::function<void(ZVHotkeyAction)> onLocalHotkey;

    // Key-up and button-up records for everything held, then forgets it.
    void releaseAllInput();
    // Releases the keys the hotkey router passed on, clears the pressed-key memory and takes
    // the profile.
    void installProfile(const ZVHotkeyProfile& profile);
    ZVHotkeyProfile profile() const;

    bool relativeMouse() const;
    void setRelativeMouse(bool relative);
    // The pointer mode the session window asks for: the release shortcut is live, and the
    // pointer's position is kept inside the video viewport.
    bool captureReleaseShortcutEnabled() const { return captureReleaseShortcutEnabled_; }
    void setCaptureReleaseShortcutEnabled(bool enabled) { captureReleaseShortcutEnabled_ = enabled; }
    bool clampsToViewport() const { return clampsToViewport_; }
    void setClampsToViewport(bool clamps) { clampsToViewport_ = clamps; }

    // Where the remote picture lies in the session window (window coordinates); the surface
    // view writes it on every layout.
    platform::Rect videoViewport() const;
    void setVideoViewport(platform::Rect viewport);

private:
    mutable std::mutex lock_;
    ZVHotkeyProfile profile_;
    bool relativeMouse_ = false;
    platform::Rect videoViewport_;
    std::atomic<bool> captureReleaseShortcutEnabled_{false};
    std::atomic<bool> clampsToViewport_{false};
};

}  // namespace corvessa
