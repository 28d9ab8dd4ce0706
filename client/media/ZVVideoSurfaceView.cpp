#include "client/media/ZVVideoSurfaceView.h"

#include <algorithm>
#include <cctype>

#include "platform/NativeWindow.h"

namespace corvessa {

platform::Rect aspectFitRect(double sourceWidth, double sourceHeight, platform::Rect bounds) {
    if (!(sourceWidth > 0) || !(sourceHeight > 0)) return bounds;
    double scale = std::min(bounds.height / sourceHeight, bounds.width / sourceWidth);
    double width = sourceWidth * scale;
    double height = sourceHeight * scale;
    return platform::Rect{bounds.x + (bounds.width - width) / 2, bounds.y + (bounds.height - height) / 2, width, height};
}

std::shared_ptr<ZVVideoSurfaceView> ZVVideoSurfaceView::make(platform::Rect frame) {
    std::shared_ptr<ZVVideoSurfaceView> view(new ZVVideoSurfaceView(frame));
    // Black where the picture is not: the view paints its whole bounds.
    view->setOpaque(true);
    view->compatibilityLayer.hidden = true;
    view->metalLayer.hidden = true;
    view->sessionDropTarget.sourceSize = view->sourceSize_;
    return view;
}

void ZVVideoSurfaceView::setSourceSize(ZVSize size) {
    sourceSize_ = size;
    needsLayout_ = true;
}

void ZVVideoSurfaceView::layoutSubtreeIfNeeded() {
    if (needsLayout_) layout();
}

void ZVVideoSurfaceView::setNeedsDisplay() {
    if (auto window = window_.lock()) {
        if (auto backing = window->backing()) backing->setNeedsDisplay();
    }
}

void ZVVideoSurfaceView::layout() {
    needsLayout_ = false;
    platform::Rect area = bounds();
    displayLayer.frame = area;
    compatibilityLayer.frame = area;
    metalLayer.frame = area;
    updatePointerConfinement();
    viewport_ = aspectFitRect(sourceSize_.width, sourceSize_.height, area);
    if (inputCapture) inputCapture->setVideoViewport(viewport_);
    sessionDropTarget.viewport = viewport_;
    View::layout();
}

void ZVVideoSurfaceView::draw(platform::Canvas& canvas) {
    const platform::Color black{0, 0, 0, 1};
    const platform::Rect area = bounds();
    ZVVideoLayer* shown = nullptr;
    for (ZVVideoLayer* layer : {&displayLayer, &compatibilityLayer}) {
        if (!layer->hidden && layer->contents) shown = layer;
    }
    if (!shown) {
        canvas.fillRect(area, black);
        return;
    }
    const auto& image = shown->contents;
    platform::Rect target = aspectFitRect(image->width(), image->height(), shown->frame);
    // The black background shows only around the picture: the bars are filled, not the whole view.
    if (target.x > area.x) canvas.fillRect(platform::Rect{area.x, area.y, target.x - area.x, area.height}, black);
    if (target.maxX() < area.maxX()) {
        canvas.fillRect(platform::Rect{target.maxX(), area.y, area.maxX() - target.maxX(), area.height}, black);
    }
    if (target.y > area.y) canvas.fillRect(platform::Rect{target.x, area.y, target.width, target.y - area.y}, black);
    if (target.maxY() < area.maxY()) {
        canvas.fillRect(platform::Rect{target.x, target.maxY(), target.width, area.maxY() - target.maxY()}, black);
    }
    // A display layer that cannot show its sample reports it at the next presentation.
    if (!canvas.drawImage(image, target) && shown == &displayLayer) shown->failed = true;
}

void ZVVideoSurfaceView::setRemoteCursor(platform::SystemCursor cursor) {
    if (cursor == remoteCursor_) return;
    remoteCursor_ = cursor;
    // The view covers the window's content, so its cursor is the window's.
    if (auto window = window_.lock()) {
        if (auto backing = window->backing()) backing->setCursor(cursor);
    }
}

bool ZVVideoSurfaceView::pointerInside() const {
    auto window = window_.lock();
    auto backing = window ? window->backing() : nullptr;
    if (!backing) return false;
    auto location = backing->mouseLocation();
    if (!location) return false;
    platform::Rect frameInWindow = frame();
    return bounds().contains(platform::Point{location->x - frameInWindow.x, location->y - frameInWindow.y});
}

void ZVVideoSurfaceView::updatePointerConfinement() {
    auto window = window_.lock();
    if (!window) return;
    platform::Rect rect;
    if (confinesPointer && window->isKey() && (!confinement_.isZero() || pointerInside())) {
        platform::Rect inset = bounds().insetBy(1, 1);
        platform::Rect frameInWindow = frame();
        rect = platform::Rect{inset.x + frameInWindow.x, inset.y + frameInWindow.y, inset.width, inset.height};
    }
    if (rect == confinement_) return;
    confinement_ = rect;
    // Windows that cannot confine the pointer are left alone.
    if (auto backing = window->backing()) backing->setMouseConfinementRect(rect);
}

bool ZVVideoSurfaceView::handleInputEvent(const platform::InputEvent& event) {
    using Type = platform::InputEventType;
    auto capture = [&] { return inputCapture ? inputCapture->handleEvent(event) : false; };
    switch (event.type) {
        case Type::keyDown:
            if (event.modifierFlags & platform::ModifierFlag::command) {
                // The key equivalent: Command+W closes the session here rather than at the host.
                std::string characters = event.charactersIgnoringModifiers.value_or("");
                for (auto& c : characters) c = char(std::tolower(static_cast<unsigned char>(c)));
                if (characters == "w") {
                    if (onDisconnect) onDisconnect();
                    return true;
                }
            }
            return capture();
        case Type::leftMouseDown:
            boundaryReported_ = false;
            if (onBackgroundClick) onBackgroundClick();
            if (onCaptureClick && onCaptureClick(event.locationInWindow)) return true;
            return capture();
        case Type::rightMouseDown:
        case Type::otherMouseDown:
            if (onCaptureClick && onCaptureClick(event.locationInWindow)) return true;
            return capture();
        case Type::leftMouseDragged: {
            // The pointer leaving the view with the button held: the first drag event outside
            // its bounds, once per press. SDL on X sends no leave while a button is held.
            auto window = window_.lock();
            if (!boundaryReported_ && (event.pressedMouseButtons & 1) && window && onPointerBoundary) {
                platform::Rect frameInWindow = frame();
                platform::Point inView{event.locationInWindow.x - frameInWindow.x,
                                       event.locationInWindow.y - frameInWindow.y};
                if (!bounds().contains(inView)) {
                    boundaryReported_ = true;
                    platform::Rect frame = window->frame();
                    onPointerBoundary(
                        platform::Point{frame.x + event.locationInWindow.x, frame.y + event.locationInWindow.y});
                }
            }
            return capture();
        }
        case Type::mouseEntered:
            updatePointerConfinement();
            return false;
        case Type::mouseExited: {
            if (inputCapture) {
                // Nothing stays held at the host once the pointer has left the picture's window.
                inputCapture->releaseAllInput();
                if (inputCapture->relativeMouse()) {
                    inputCapture->setRelativeMouse(false);
                    platform::setPointerDetached(false);
                }
            }
            return false;
        }
        default:
            return capture();
    }
}

}  // namespace corvessa
