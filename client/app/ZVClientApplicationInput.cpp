// The controller's keyboard and mouse as the application wires them: the capture's callbacks for
// the release shortcut and the local hotkeys, and the surface's click-to-recapture and its
// Command+W shortcut, and the drop target's hand-over of dropped files.
#include <chrono>
#include <thread>

#include "client/app/ZVClientApplication.h"
#include "client/app/ZVMainQueueQuestion.h"
#include "client/panel/ZVMacFilePanel.h"
#include "client/panel/ZVMacFilePanelWindow.h"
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
    surface_->sessionDropTarget.onDrop = [weak](const std::vector<std::string>& paths, int32_t x, int32_t y,
                                                ZVMacSessionDropTarget::Settled settled) {
        auto self = weak.lock();
        return self && self->fileBridge()->beginDragExport(paths, x, y, std::move(settled));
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

void ZVClientApplication::installSessionDropTarget() {
    if (!nativeWindow_ || !nativeWindow_->x11Window()) return;
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    auto queue = mainQueue_;
    auto closing = sessionDropsClosing_;
    // Window pixels (top left) become the surface's points (bottom left) on the main queue; the
    // drop target's thread waits for the answer unless the window is closing.
    auto ask = [weak, queue, closing](const std::vector<std::string>& paths, int x, int y,
                                      platform::XdndDropTarget::Finish finish) {
        return askMainQueue<bool>(*queue, *closing, [weak, paths, x, y, finish = std::move(finish)] {
            auto self = weak.lock();
            if (!self || !self->nativeWindow_ || !self->window_->contentView()) return false;
            const double scale = self->nativeWindow_->backingScaleFactor();
            const double height = self->window_->contentView()->frame().height;
            platform::Point point = self->surface_->convertFromWindow(platform::Point{x / scale, height - y / scale});
            const auto& target = self->surface_->sessionDropTarget;
            // The source is told the drop was done once the host asked for it, never sooner.
            return finish ? target.performDrop(paths, point.x, point.y, finish)
                          : target.canAcceptDrop(paths, point.x, point.y);
        });
    };
    auto canAccept = [ask](const std::vector<std::string>& paths, int x, int y) { return ask(paths, x, y, {}); };
    sessionDrops_ = platform::XdndDropTarget::install(nativeWindow_->x11Window(), canAccept, ask, {},
                                                      nativeWindow_->x11Display());
}

void ZVClientApplication::removeSessionDropTarget() {
    sessionDropsClosing_->store(true);
    sessionDrops_.reset();
}

void ZVClientApplication::installFilePanelDropTarget() {
    if (!filePanelNativeWindow_ || !filePanelNativeWindow_->x11Window() || filePanelDrops_) return;
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    auto queue = mainQueue_;
    auto closing = filePanelDropsClosing_;
    auto ask = [weak, queue, closing](const std::vector<std::string>& paths, int x, int y,
                                      platform::XdndDropTarget::Finish finish) {
        return askMainQueue<bool>(*queue, *closing, [weak, paths, x, y, finish = std::move(finish)] {
            auto self = weak.lock();
            auto panel = self ? self->filePanel_ : nullptr;
            if (!self || !self->filePanelNativeWindow_ || !panel || !panel->window()) return false;
            const double scale = self->filePanelNativeWindow_->backingScaleFactor();
            auto content = panel->window()->window().contentView();
            const double height = content ? content->frame().height : 0;
            platform::Point point{x / scale, height - y / scale};
            // The source is told the drop was done once the host accepted the offer, never sooner.
            return finish ? panel->performForeignDrop(paths, point, finish) : panel->canAcceptForeignDrop(paths, point);
        });
    };
    auto canAccept = [ask](const std::vector<std::string>& paths, int x, int y) { return ask(paths, x, y, {}); };
    platform::XdndDropTarget::DirectSave directSave;
    directSave.place = [weak, queue, closing](const std::string& name, int x, int y) {
        return askMainQueue<std::string>(*queue, *closing, [weak, name, x, y] {
            auto self = weak.lock();
            auto panel = self ? self->filePanel_ : nullptr;
            if (!self || !self->filePanelNativeWindow_ || !panel || !panel->window()) return std::string();
            const double scale = self->filePanelNativeWindow_->backingScaleFactor();
            auto content = panel->window()->window().contentView();
            const double height = content ? content->frame().height : 0;
            return panel->directSavePath(name, platform::Point{x / scale, height - y / scale});
        });
    };
    directSave.saved = [weak, queue](const std::string& path, bool saved) {
        queue->async([weak, path, saved] {
            auto self = weak.lock();
            if (self && self->filePanel_) self->filePanel_->directSaveEnded(path, saved);
        });
    };
    filePanelDrops_ = platform::XdndDropTarget::install(filePanelNativeWindow_->x11Window(), canAccept, ask,
                                                        std::move(directSave), filePanelNativeWindow_->x11Display());
}

void ZVClientApplication::removeFilePanelDropTarget() {
    filePanelDropsClosing_->store(true);
    filePanelDrops_.reset();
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
