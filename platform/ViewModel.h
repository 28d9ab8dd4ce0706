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
enum class SystemCursor {
    arrow,
    iBeam,
    pointingHand,
    crosshair,
    resizeLeftRight,
    resizeUpDown,
    operationNotAllowed,
    openHand,
};

// sRGB components from 0 to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Color&) const = default;
    // An opaque colour from 8-bit components.
    static Color rgb8(int red, int green, int blue, double alpha = 1) {
        return Color{red / 255.0, green / 255.0, blue / 255.0, alpha};
    }
    Color withAlpha(double value) const { return Color{red, green, blue, value}; }
};

// What a layer-backed view paints below its own drawing: background, rounded corners, border,
// and whether its subviews are clipped to its bounds.
struct Layer {
    std::optional<Color> backgroundColor;
    double cornerRadius = 0;
    double borderWidth = 0;
    Color borderColor;
    bool masksToBounds = false;
};

// The modifier keys held with an event, as bits.
enum ModifierFlags : unsigned {
    modifierShift = 1,
    modifierControl = 2,
    modifierAlt = 4,
};

struct MouseEvent {
    enum class Type { down, dragged, up, moved, wheel };
    Type type = Type::down;
    Point location;  // window coordinates
    int clickCount = 1;
    double wheelLines = 0;  // wheel only: lines, positive away from the user
    unsigned modifiers = 0;  // ModifierFlags
    double wheelColumns = 0;  // wheel only: sideways lines, positive to the right
};

// The keys the window's own widgets answer (an open menu, a focused field); everything else
// belongs to others.
struct KeyEvent {
    enum class Key {
        up, down, enter, escape, space, other, left, right, home, end, backspace, deleteForward, tab, pageUp, pageDown
    };
    Key key = Key::other;
    unsigned modifiers = 0;  // ModifierFlags
    // A letter key's own letter, lower case, whatever the layout types (0: not a letter key):
    // shortcuts held with Ctrl type no text.
    char letter = 0;
};

class Window;

class View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {}) : frame_(frame) {}
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    // Hidden itself or below a hidden view.
    bool hiddenOrHasHiddenAncestor() const;
    // An opaque view paints every point of its bounds, so nothing behind it needs drawing.
    bool opaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    Layer& layer() { return layer_; }
    const Layer& layer() const { return layer_; }

    void addSubview(std::shared_ptr<View> view);
    // Puts the view just below `sibling` (at the top when the sibling is not a subview).
    void insertSubviewBelow(std::shared_ptr<View> view, const View* sibling);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    // The window whose content view this view is or is inside; none while detached.
    Window* window() const;
    Rect bounds() const { return Rect{0, 0, frame_.width, frame_.height}; }
    Rect frameInWindow() const;
    Point convertFromWindow(Point point) const;

    // Places the subviews for the current frame; the window runs it on the content view after
    // every change of its size. Main queue.
    virtual void layout() {
        for (const auto& view : subviews_) view->layout();
    }
    // Draws this view in its own coordinates (the layer first); the subviews are drawn after it,
    // on top. Main queue.
    virtual void draw(Canvas& canvas);
    // Asks the window to draw its content again.
    void setNeedsDisplay();

    // Events (main queue). The deepest visible view under the point that takes mouse events
    // gets them; plain views do not, so the point falls through to whatever is below the window's
    // widgets. `point` is in the superview's coordinates.
    virtual View* hitTest(Point point);
    bool acceptsMouse() const { return acceptsMouse_; }
    void setAcceptsMouse(bool accepts) { acceptsMouse_ = accepts; }
    virtual void mouseDown(const MouseEvent& event) { (void)event; }
    virtual void mouseDragged(const MouseEvent& event) { (void)event; }
    virtual void mouseUp(const MouseEvent& event) { (void)event; }
    virtual void scrollWheel(const MouseEvent& event) { (void)event; }
    virtual void keyDown(const KeyEvent& event) { (void)event; }
    // The pointer came over the view or left it (views that take mouse events only).
    virtual void mouseEntered() {}
    virtual void mouseExited() {}
    // The pointer shape over the view; none keeps the window's.
    virtual std::optional<SystemCursor> cursor() const { return std::nullopt; }

    // Keyboard focus. A press on a view that accepts it makes it the window's first responder;
    // keys then go to it and up its superviews until one handles them (true).
    virtual bool acceptsFirstResponder() const { return false; }
    virtual bool handleKeyDown(const KeyEvent& event) {
        (void)event;
        return false;
    }
    // Typed text (already composed by the input method), for the first responder.
    virtual void insertText(const std::string& text) { (void)text; }
    // The view became, or stopped being, the first responder.
    virtual void focusChanged(bool focused) { (void)focused; }
    // This view is its window's first responder.
    bool isFirstResponder() const;

private:
    friend class Window;
    Rect frame_;
    bool hidden_ = false;
    bool opaque_ = false;
    bool acceptsMouse_ = false;
    int tag_ = 0;
    Layer layer_;
    View* superview_ = nullptr;
    Window* window_ = nullptr;  // content views only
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
    // A view's own pointer shape over the window's (none: back to the window's).
    virtual void setCursorOverride(std::optional<SystemCursor> cursor) { (void)cursor; }
    // Relative pointer motion with the cursor hidden and held in place, or the normal pointer.
    virtual void setRelativeMouseMode(bool relative) { (void)relative; }
    // Moves the pointer to a point of the window's content (window coordinates).
    virtual void warpMouse(Point point) { (void)point; }
};

// What a window asks of its owner and tells it (main queue).
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose() { return true; }
    virtual void windowDidBecomeKey() {}
    virtual void windowDidResignKey() {}
    virtual void windowDidChangeBackingProperties() {}
};

// A window: title, frame, content view, on-screen state and the close question asked of its
// delegate. All methods are thread-safe; the application still calls them from its main queue.
class Window {
public:
    // Answers whether the window may close; absent means it may.
    using ShouldClose = std::function<bool()>;

    explicit Window(Rect frame) : frame_(frame) {}
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::string title() const;
    // Sets the title only when it differs; answers whether it changed.
    bool setTitle(const std::string& title);
    Rect frame() const;
    void setFrame(Rect frame);
    void setContentView(std::shared_ptr<View> view);
    std::shared_ptr<View> contentView() const;

    // The smallest content size a person can resize the window to (zero: no limit).
    Size minSize() const;
    void setMinSize(Size size);
    // Places the window in the middle of the main screen's visible frame (nothing without a
    // screen).
    void center();

    bool isVisible() const;
    bool isKey() const;
    // Shows the window. A headless one becomes key at once; one with a backing when the display
    // gives it the keyboard (setKey).
    void makeKeyAndOrderFront();
    void orderOut();

    void setShouldClose(ShouldClose shouldClose);
    void setDelegate(std::weak_ptr<WindowDelegate> delegate);
    // What the close button does: asks the delegate and closes only when it agrees.
    bool performClose();
    bool isClosed() const;
    // The display gave the window the keyboard focus or took it away; tells the delegate.
    void setKey(bool key);
    // The window moved to a screen of another scale; tells the delegate.
    void backingPropertiesChanged();

    bool isFullScreen() const;
    void toggleFullScreen();

    // Installed by whatever shows the window on a screen.
    void setBacking(std::shared_ptr<WindowBacking> backing);
    std::shared_ptr<WindowBacking> backing() const;

    // Events of the window's content (main queue). A press on a view that takes mouse events
    // is claimed, and so are the drags and the release that follow it; everything else is left
    // to the window's other event handlers (true means claimed). An open menu claims everything.
    bool dispatchMouseEvent(const MouseEvent& event);
    // Keys go to an open menu, else to the first responder and up its superviews, else to a
    // modal view; true when one of them had the keyboard (whether or not it used the key).
    bool dispatchKeyEvent(const KeyEvent& event);
    // Typed text for the first responder; false when there is none.
    bool dispatchTextInput(const std::string& text);
    // The window's widgets take the keyboard: a menu is open, a view has the focus, or a modal
    // view is up.
    bool takesKeyboard() const;

    // The view keys and typed text go to; none gives them to the window's other handlers.
    std::shared_ptr<View> firstResponder() const;
    // Makes the view the first responder (none: nobody); false when it does not accept it or
    // is not in this window.
    bool makeFirstResponder(std::shared_ptr<View> view);

    // A view above the content (window coordinates) that takes every mouse event and the
    // keyboard until it ends; presses outside it do nothing. The content below stays as it is
    // and the main queue keeps running: whoever began it is told the outcome by its own callback.
    void beginModal(std::shared_ptr<View> modalView);
    // Ends the modal view if it is the one given (none: whichever is up); the first responder
    // from before it comes back.
    void endModal(const View* modalView = nullptr);
    std::shared_ptr<View> modalView() const { return modal_; }
    // The pointer left the window.
    void mouseExitedWindow();
    // A widget (or an open menu) is at the point: presses there are the widgets', whatever button.
    bool widgetAt(Point location) const;

    // A menu shown above the content until it is dismissed; its view takes every event.
    void popUpMenu(std::shared_ptr<View> menuView);
    void dismissMenu();
    std::shared_ptr<View> openMenu() const { return menu_; }
    // A menu is open: the model is in event-tracking mode.
    bool isTrackingMenu() const { return menu_ != nullptr; }

private:
    void updateHover(Point location);
    void setHovered(const std::shared_ptr<View>& view);

    mutable std::mutex mutex_;
    std::string title_;
    Rect frame_;
    std::shared_ptr<View> contentView_;
    bool visible_ = false;
    bool key_ = false;
    bool closed_ = false;
    bool fullScreen_ = false;
    ShouldClose shouldClose_;
    std::weak_ptr<WindowDelegate> delegate_;
    std::shared_ptr<WindowBacking> backing_;

    // Main queue only.
    std::shared_ptr<View> tracking_;
    std::weak_ptr<View> hovered_;
    std::shared_ptr<View> menu_;
    std::shared_ptr<View> modal_;
    std::weak_ptr<View> firstResponder_;
    std::weak_ptr<View> responderBeforeModal_;
    Size minSize_;
};

// A screen: its whole area and the part windows may use (the main screen's bottom-left corner is
// the origin), in points; a point is as many pixels as the windows' backing scale.
struct ScreenInfo {
    Rect visibleFrame;
    Rect frame;
    int refreshRate = 0;  // Hz; 0 when the display does not say
    double backingScale = 1;  // pixels per point
};
// The main screen, or nothing when there is no screen; headless runs have none.
std::shared_ptr<const ScreenInfo> mainScreen();
// Every screen, the main one first.
std::vector<ScreenInfo> screens();
// Published by the display connection once it is open (and by tests): the main screen alone,
// or the whole list.
void setMainScreen(std::shared_ptr<const ScreenInfo> screen);
void setScreens(std::vector<ScreenInfo> list);

}  // namespace corvessa::platform
