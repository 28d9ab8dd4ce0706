#pragma once
// The view of the session window that shows the host's picture: three presentation layers the
// presenter switches between, the letterboxed video rectangle ("viewport") kept in step with its
// size and the video's, the host's pointer shape as its cursor, and the pointer confinement the
// application asks for. Main queue only.
#include <cstdint>
#include <functional>
#include <memory>

#include "client/media/ZVInputCapture.h"
#include "client/media/ZVMacSessionDropTarget.h"
#include "platform/Canvas.h"
#include "platform/InputEvent.h"
#include "platform/VideoImage.h"
#include "platform/ViewModel.h"

namespace corvessa {

// One presentation layer: whether it is in use and the picture it holds.
class ZVVideoLayer {
public:
    bool hidden = false;
    platform::Rect frame;
    // The picture shown (the layer's contents, or the last sample queued on the display layer).
    std::shared_ptr<const platform::VideoImage> contents;
    // Display layer only: it could not show its last sample and must be flushed.
    bool failed = false;
    bool requiresFlushToResumeDecoding = false;
    uint64_t flushes = 0;

    void flushAndRemoveImage() {
        contents.reset();
        failed = false;
        requiresFlushToResumeDecoding = false;
        ++flushes;
    }
};

class ZVVideoSurfaceView : public platform::View {
public:
    // The application builds one per session with a frame of 1280 x 720 points.
    static std::shared_ptr<ZVVideoSurfaceView> make(platform::Rect frame);

    ZVVideoLayer displayLayer;
    ZVVideoLayer compatibilityLayer;
    ZVVideoLayer metalLayer;
    ZVMacSessionDropTarget sessionDropTarget;
    std::shared_ptr<ZVInputCapture> inputCapture;

    // Installed by the application.
    std::function<void(platform::Point screenPoint)> onPointerBoundary;
    std::function<void()> onDisconnect;
    std::function<void()> onBackgroundClick;
    std::function<bool(platform::Point windowPoint)> onCaptureClick;
    bool confinesPointer = false;

    // The window the view is shown in (the session window); none while headless.
    void setWindow(std::weak_ptr<platform::Window> window) { window_ = std::move(window); }

    ZVSize sourceSize() const { return sourceSize_; }
    // Written by the presenter when the video size changes; the view then needs a layout.
    void setSourceSize(ZVSize size);
    void setNeedsLayout() { needsLayout_ = true; }
    void layoutSubtreeIfNeeded();
    // Asks the window to draw the view again.
    void setNeedsDisplay();

    platform::Rect viewport() const { return viewport_; }
    platform::SystemCursor remoteCursor() const { return remoteCursor_; }
    platform::Rect confinement() const { return confinement_; }

    void setRemoteCursor(platform::SystemCursor cursor);
    void updatePointerConfinement();

    // One keyboard or mouse event of the window, as the view's event methods take it: clicks may
    // be claimed by the application first, Command+W disconnects, everything else goes to the
    // input capture. True when the event was consumed.
    bool handleInputEvent(const platform::InputEvent& event);

    void layout() override;
    void draw(platform::Canvas& canvas) override;

private:
    explicit ZVVideoSurfaceView(platform::Rect frame) : View(frame) {}
    bool pointerInside() const;

    std::weak_ptr<platform::Window> window_;
    // Set by the first drag outside the bounds of a press; a new press clears it.
    bool boundaryReported_ = false;
    ZVSize sourceSize_{16, 9};
    bool needsLayout_ = true;
    platform::Rect viewport_;
    platform::SystemCursor remoteCursor_ = platform::SystemCursor::arrow;
    platform::Rect confinement_;
};

// The picture's size fitted into `bounds` with its aspect kept and centred; the bounds
// themselves when either size is not positive.
platform::Rect aspectFitRect(double sourceWidth, double sourceHeight, platform::Rect bounds);

}  // namespace corvessa
