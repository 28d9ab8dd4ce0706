// The controller's keyboard and mouse as the application wires them: the capture's record sender
// and callbacks, the surface's click and shortcut callbacks, the window losing the keyboard, and
// the pointer mode that follows the host's pointer reports.
#include "client/app/ZVClientApplication.h"
#include "common/EventLine.h"

namespace corvessa {

namespace {

bool isImmersive(int64_t mode) { return mode == 1 || mode == 3; }

}  // namespace

void ZVClientApplication::installInputCallbacks() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    inputCapture_->onCaptureReleaseShortcut = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->immersiveCaptureReleased_ = isImmersive(self->launch_.immersiveMode) || self->hostRelativeMouse_;
        self->updatePointerCapture();
        emitEventLine(R"({"type":"input-capture","state":"released","shortcut":"control-option-z"})");
    };
    inputCapture_->onLocalHotkey = [weak](ZVHotkeyAction action) {
        auto self = weak.lock();
        if (self && action == ZVHotkeyAction::disconnect) self->disconnect("shortcut");
    };
    surface_->onCaptureClick = [weak](platform::Point point) {
        auto self = weak.lock();
        return self ? self->captureClick(point) : false;
    };
    surface_->onDisconnect = [weak] {
        if (auto self = weak.lock()) self->disconnect("shortcut");
    };
}

bool ZVClientApplication::captureClick(platform::Point point) {
    if (!immersiveCaptureReleased_) return false;
    platform::Rect viewport = inputCapture_->videoViewport();
    if (!(point.x >= viewport.x && point.x <= viewport.maxX() && point.y >= viewport.y && point.y <= viewport.maxY())) {
        return false;
    }
    immersiveCaptureReleased_ = false;
    updatePointerCapture();
    emitEventLine(R"({"type":"input-capture","state":"captured"})");
    return true;
}

void ZVClientApplication::windowResignedKey() {
    // Keys released while another window has the keyboard never reach this one.
    releaseCapturedInput();
    updatePointerCapture();
}

void ZVClientApplication::updatePointerCapture() {
    const bool immersive = isImmersive(launch_.immersiveMode);
    inputCapture_->setCaptureReleaseShortcutEnabled(immersive || hostRelativeMouse_);
    bool cardShown;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        cardShown = connectingDisplay_.visible;
    }
    const bool active = window_->isKey() && !cardShown && !immersiveCaptureReleased_;
    const bool relative = active && hostRelativeMouse_;
    const bool confine = active && immersive;
    surface_->confinesPointer = confine;
    inputCapture_->setClampsToViewport(confine);
    surface_->updatePointerConfinement();
    if (relative != inputCapture_->relativeMouse()) {
        inputCapture_->setRelativeMouse(relative);
        platform::setPointerDetached(relative);
    }
    updateWindowTitle();
}

void ZVClientApplication::applyHostPointer(bool relative) {
    if (relative == hostRelativeMouse_) return;
    hostRelativeMouse_ = relative;
    // Released by the user only for the host's relative mode: that ends with it.
    if (!isImmersive(launch_.immersiveMode) && immersiveCaptureReleased_ && !relative) immersiveCaptureReleased_ = false;
    updatePointerCapture();
    bool applied = inputCapture_->relativeMouse();
    emitEventLine(std::string(R"({"type":"host-pointer","relative":)") + (relative ? "true" : "false") +
                  ",\"applied\":" + (applied ? "true" : "false") + "}");
}

}  // namespace corvessa
