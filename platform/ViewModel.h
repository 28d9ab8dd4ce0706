#pragma once
// The headless window model the controller's session window is built on: state and events only,
// with AppKit's bottom-left origin kept so the layout numbers of the design hold. Whatever shows
// it on screen reads this state; nothing here draws.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

namespace corvessa::platform {

class Canvas;

// The pointer shapes a window can show over its content.
enum class SystemCursor { arrow, iBeam, pointingHand, crosshair, resizeLeftRight, resizeUpDown, operationNotAllowed };

class View {
public:
    explicit View(Rect frame = {}) : frame_(frame) {}
    virtual ~View() = default;

    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    // An opaque view paints every point of its bounds, so nothing behind it needs drawing.
    bool opaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    void addSubview(std::shared_ptr<View> view) { subviews_.push_back(std::move(view)); }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    Rect bounds() const { return Rect{0, 0, frame_.width, frame_.height}; }

    // Places the subviews for the current frame; the window runs it on the content view after
    // every change of its size. Main queue.
    virtual void layout() {
        for (const auto& view : subviews_) view->layout();
    }
    // Draws this view in window coordinates; the subviews are drawn after it, on top. Main queue.
    virtual void draw(Canvas& canvas) { (void)canvas; }

private:
    Rect frame_;
    bool hidden_ = false;
    bool opaque_ = false;
    std::vector<std::shared_ptr<View>> subviews_;
};

// What a window shown on a real screen adds to the model; a headless window has none, and the
// views then simply get no cursor, pointer location or confinement. Main queue.
class WindowBacking {
public:
    virtual ~WindowBacking() = default;
    // Draws the content view tree again, soon.
    virtual void setNeedsDisplay() = 0;
    // The pointer shape over the content.
    virtual void setCursor(SystemCursor cursor) = 0;
    // The pointer in window coordinates, or none when it is not known.
    virtual std::optional<Point> mouseLocation() = 0;
    // Keeps the pointer inside the rectangle (window coordinates); an all-zero one lifts it.
    virtual void setMouseConfinementRect(Rect rect) = 0;
    virtual double backingScaleFactor() = 0;
};

// A window: title, frame, content view, on-screen state and the close question asked of its
// delegate. All methods are thread-safe; the application still calls them from its main queue.
class Window {
public:
    // Answers whether the window may close; absent means it may.
    using ShouldClose = std::function<bool()>;

    explicit Window(Rect frame) : frame_(frame) {}

    std::string title() const;
    // Sets the title only when it differs; answers whether it changed.
    bool setTitle(const std::string& title);
    Rect frame() const;
    void setFrame(Rect frame);
    void setContentView(std::shared_ptr<View> view);
    std::shared_ptr<View> contentView() const;

    bool isVisible() const;
    bool isKey() const;
    void makeKeyAndOrderFront();
    void orderOut();

    void setShouldClose(ShouldClose shouldClose);
    // What the close button does: asks the delegate and closes only when it agrees.
    bool performClose();
    bool isClosed() const;

    // Installed by whatever shows the window on a screen.
    void setBacking(std::shared_ptr<WindowBacking> backing);
    std::shared_ptr<WindowBacking> backing() const;

private:
    mutable std::mutex mutex_;
    std::string title_;
    Rect frame_;
    std::shared_ptr<View> contentView_;
    bool visible_ = false;
    bool key_ = false;
    bool closed_ = false;
    ShouldClose shouldClose_;
    std::shared_ptr<WindowBacking> backing_;
};

// The visible area of the main screen, or nothing when there is no screen; headless runs have none.
struct ScreenInfo {
    Rect visibleFrame;
};
std::shared_ptr<const ScreenInfo> mainScreen();
// Published by the display connection once it is open (and by tests).
void setMainScreen(std::shared_ptr<const ScreenInfo> screen);

}  // namespace corvessa::platform
