#pragma once
// The headless window model the controller's session window is built on: state and events only,
// with AppKit's bottom-left origin kept so the layout numbers of the design hold. Whatever shows
// it on screen reads this state; nothing here draws.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvessa::platform {

struct Rect {
    double x = 0;
    double y = 0;  // bottom edge, measured upwards
    double width = 0;
    double height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool operator==(const Rect&) const = default;
};

class View {
public:
    explicit View(Rect frame = {}) : frame_(frame) {}
    virtual ~View() = default;

    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    void addSubview(std::shared_ptr<View> view) { subviews_.push_back(std::move(view)); }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }

private:
    Rect frame_;
    bool hidden_ = false;
    std::vector<std::shared_ptr<View>> subviews_;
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

private:
    mutable std::mutex mutex_;
    std::string title_;
    Rect frame_;
    std::shared_ptr<View> contentView_;
    bool visible_ = false;
    bool key_ = false;
    bool closed_ = false;
    ShouldClose shouldClose_;
};

// The visible area of the main screen, or nothing when there is no screen; headless runs have none.
struct ScreenInfo {
    Rect visibleFrame;
};
std::shared_ptr<const ScreenInfo> mainScreen();
void setMainScreenForTesting(std::shared_ptr<const ScreenInfo> screen);

}  // namespace corvessa::platform
