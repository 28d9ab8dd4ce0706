// The controller's keyboard and mouse as the application wires them: the capture's callbacks for
// the release shortcut and the local hotkeys, and the surface's click-to-recapture and its
// Command+W shortcut, and the drop target's hand-over of dropped files.
#include "client/app/ZVClientApplication.h"
#include "common/EventLine.h"

namespace corvessa {

namespace {

bool isImmersiveMode(int64_t mode) { return mode == 1 || mode == 3; }

}  // namespace

void ZVClientApplication::installInputCallbacks() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    inputCapture_->onCaptureReleaseShortcut = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->immersiveCaptureReleased_ = isImmersiveMode(self->launch_.immersiveMode) || self->hostRelativeMouse_;
        self->updatePointerCapture();
        emitEventLine(R"({"type":"input-capture","state":"released","shortcut":"control-option-z"})");
    };
    inputCapture_->onLocalHotkey = [weak](ZVHotkeyAction action) {
        auto self = weak.lock();
        if (!self) return;
        if (action == ZVHotkeyAction::disconnect) self->disconnect("shortcut");
        if (action == ZVHotkeyAction::fullscreen) self->toggleFullscreenFromOverlay();
    };
    // Local files dropped on the picture are exported to the host, which places them under the point.
    surface_->sessionDropTarget.onDrop = [weak](const std::vector<std::string>& paths, int32_t x, int32_t y) {
        auto self = weak.lock();
        return self && self->fileBridge()->beginDragExport(paths, x, y);
    };
    installRemoteSessionDrag();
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

}  // namespace corvessa
