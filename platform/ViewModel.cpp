#include "platform/ViewModel.h"

#include <algorithm>
#include <cmath>

#include "platform/Canvas.h"

namespace corvessa::platform {

// ----- views -------------------------------------------------------------------------------

View::~View() {
    for (const auto& view : subviews_) view->superview_ = nullptr;
}

bool View::hiddenOrHasHiddenAncestor() const {
    for (const View* view = this; view; view = view->superview_) {
        if (view->hidden_) return true;
    }
    return false;
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view) return;
    view->removeFromSuperview();
    view->superview_ = this;
    subviews_.push_back(std::move(view));
}

void View::insertSubviewBelow(std::shared_ptr<View> view, const View* sibling) {
    if (!view) return;
    view->removeFromSuperview();
    view->superview_ = this;
    auto at = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& s) { return s.get() == sibling; });
    subviews_.insert(at, std::move(view));
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) return;
    superview_ = nullptr;
    auto& siblings = parent->subviews_;
    auto at = std::find_if(siblings.begin(), siblings.end(), [&](const auto& s) { return s.get() == this; });
    // Erasing may drop the last reference to this view: it happens last.
    if (at != siblings.end()) {
        auto keep = std::move(*at);
        siblings.erase(at);
    }
}

Window* View::window() const {
    const View* top = this;
    while (top->superview_) top = top->superview_;
    return top->window_;
}

Rect View::frameInWindow() const {
    Rect rect = frame_;
    for (const View* parent = superview_; parent; parent = parent->superview_) {
        rect.x += parent->frame_.x;
        rect.y += parent->frame_.y;
    }
    return rect;
}

Point View::convertFromWindow(Point point) const {
    Rect inWindow = frameInWindow();
    return Point{point.x - inWindow.x, point.y - inWindow.y};
}

void View::draw(Canvas& canvas) {
    const Rect area = bounds();
    if (layer_.backgroundColor) canvas.fillRoundedRect(area, layer_.cornerRadius, *layer_.backgroundColor);
    if (layer_.borderWidth > 0) canvas.strokeRoundedRect(area, layer_.cornerRadius, layer_.borderWidth, layer_.borderColor);
}

bool View::isFirstResponder() const {
    Window* shown = window();
    return shown && shown->firstResponder().get() == this;
}

void View::setNeedsDisplay() {
    if (Window* shown = window()) {
        if (auto backing = shown->backing()) backing->setNeedsDisplay();
    }
}

View* View::hitTest(Point point) {
    if (hidden_ || !frame_.contains(point)) return nullptr;
    Point local{point.x - frame_.x, point.y - frame_.y};
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
        if (View* hit = (*it)->hitTest(local)) return hit;
    }
    return acceptsMouse_ ? this : nullptr;
}

namespace {
bool isInside(const View& view, const View& ancestor) {
    for (const View* at = &view; at; at = at->superview()) {
        if (at == &ancestor) return true;
    }
    return false;
}
}  // namespace

// ----- windows -----------------------------------------------------------------------------

Window::~Window() {
    if (contentView_) contentView_->window_ = nullptr;
    if (modal_) modal_->window_ = nullptr;
}

std::string Window::title() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return title_;
}

bool Window::setTitle(const std::string& title) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (title_ == title) return false;
    title_ = title;
    return true;
}

Rect Window::frame() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return frame_;
}

void Window::setFrame(Rect frame) {
    std::lock_guard<std::mutex> guard(mutex_);
    frame_ = frame;
}

void Window::setContentView(std::shared_ptr<View> view) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (contentView_) contentView_->window_ = nullptr;
    contentView_ = std::move(view);
    if (contentView_) contentView_->window_ = this;
}

std::shared_ptr<View> Window::contentView() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return contentView_;
}

Size Window::minSize() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return minSize_;
}

void Window::setMinSize(Size size) {
    std::lock_guard<std::mutex> guard(mutex_);
    minSize_ = size;
}

void Window::center() {
    auto screen = mainScreen();
    if (!screen) return;
    std::lock_guard<std::mutex> guard(mutex_);
    Rect area = screen->visibleFrame;
    frame_.x = std::round(area.midX() - frame_.width / 2);
    frame_.y = std::round(area.midY() - frame_.height / 2);
}

bool Window::isVisible() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return visible_;
}

bool Window::isKey() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return key_;
}

void Window::makeKeyAndOrderFront() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_) return;
        visible_ = true;
        // Shown on a display, the window is key once the display gives it the keyboard.
        if (backing_) return;
    }
    setKey(true);
}

void Window::orderOut() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        visible_ = false;
    }
    setKey(false);
}

void Window::setKey(bool key) {
    std::shared_ptr<WindowDelegate> delegate;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (key && (closed_ || !visible_)) return;
        if (key_ == key) return;
        key_ = key;
        delegate = delegate_.lock();
    }
    // The delegate runs without the lock: it reads the window's state.
    if (!delegate) return;
    if (key) {
        delegate->windowDidBecomeKey();
    } else {
        delegate->windowDidResignKey();
    }
}

void Window::backingPropertiesChanged() {
    std::shared_ptr<WindowDelegate> delegate;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->windowDidChangeBackingProperties();
}

bool Window::isFullScreen() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fullScreen_;
}

void Window::toggleFullScreen() {
    std::lock_guard<std::mutex> guard(mutex_);
    fullScreen_ = !fullScreen_;
}

void Window::setDelegate(std::weak_ptr<WindowDelegate> delegate) {
    std::lock_guard<std::mutex> guard(mutex_);
    delegate_ = std::move(delegate);
}

void Window::setShouldClose(ShouldClose shouldClose) {
    std::lock_guard<std::mutex> guard(mutex_);
    shouldClose_ = std::move(shouldClose);
}

bool Window::performClose() {
    ShouldClose ask;
    std::shared_ptr<WindowDelegate> delegate;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_) return false;
        ask = shouldClose_;
        delegate = delegate_.lock();
    }
    // The delegate runs without the lock: it may order the window out itself.
    if (delegate && !delegate->windowShouldClose()) return false;
    if (ask && !ask()) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    visible_ = false;
    key_ = false;
    return true;
}

bool Window::isClosed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return closed_;
}

void Window::setBacking(std::shared_ptr<WindowBacking> backing) {
    std::lock_guard<std::mutex> guard(mutex_);
    backing_ = std::move(backing);
}

std::shared_ptr<WindowBacking> Window::backing() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return backing_;
}

// ----- events ------------------------------------------------------------------------------

bool Window::dispatchMouseEvent(const MouseEvent& event) {
    // An open menu takes every event until it is dismissed.
    if (menu_ || (modal_ && event.type == MouseEvent::Type::down && !modal_->hitTest(event.location))) {
        if (!menu_) return true;  // outside the modal view: nothing
        auto menu = menu_;
        switch (event.type) {
            case MouseEvent::Type::down:
                menu->mouseDown(event);
                break;
            case MouseEvent::Type::dragged:
            case MouseEvent::Type::moved:
                menu->mouseDragged(event);
                break;
            case MouseEvent::Type::up:
                menu->mouseUp(event);
                break;
            case MouseEvent::Type::wheel:
                menu->scrollWheel(event);
                break;
        }
        return true;
    }
    // A modal view stands in for the content.
    auto content = modal_ ? modal_ : contentView();
    switch (event.type) {
        case MouseEvent::Type::down: {
            View* hit = content ? content->hitTest(event.location) : nullptr;
            if (!hit) return false;
            tracking_ = hit->shared_from_this();
            if (hit->acceptsFirstResponder() && firstResponder().get() != hit) makeFirstResponder(tracking_);
            auto view = tracking_;
            view->mouseDown(event);
            return true;
        }
        case MouseEvent::Type::dragged: {
            if (!tracking_) {
                updateHover(event.location);
                return false;
            }
            auto view = tracking_;
            view->mouseDragged(event);
            return true;
        }
        case MouseEvent::Type::up: {
            if (!tracking_) return false;
            auto view = std::move(tracking_);
            tracking_.reset();
            view->mouseUp(event);
            updateHover(event.location);
            return true;
        }
        case MouseEvent::Type::moved:
            // Hovering is watched, never claimed: the pointer's motion belongs to the picture too.
            updateHover(event.location);
            return false;
        case MouseEvent::Type::wheel: {
            View* hit = content ? content->hitTest(event.location) : nullptr;
            if (!hit) return modal_ != nullptr;
            hit->scrollWheel(event);
            return true;
        }
    }
    return false;
}

bool Window::dispatchKeyEvent(const KeyEvent& event) {
    if (menu_) {
        auto menu = menu_;
        menu->keyDown(event);
        return true;
    }
    auto responder = firstResponder();
    for (View* view = responder.get(); view; view = view->superview()) {
        if (view->handleKeyDown(event)) return true;
    }
    // A modal view takes the keys its focused view left, and every other key is lost.
    if (auto modal = modal_; modal && (!responder || responder->window() != this || !isInside(*responder, *modal))) {
        modal->handleKeyDown(event);
    }
    return takesKeyboard();
}

bool Window::dispatchTextInput(const std::string& text) {
    if (menu_) return true;
    auto responder = firstResponder();
    if (!responder) return modal_ != nullptr;
    responder->insertText(text);
    return true;
}

bool Window::takesKeyboard() const { return menu_ || modal_ || firstResponder(); }

std::shared_ptr<View> Window::firstResponder() const {
    auto view = firstResponder_.lock();
    // A view taken out of the window has lost the focus with it.
    if (view && view->window() != this) return nullptr;
    return view;
}

bool Window::makeFirstResponder(std::shared_ptr<View> view) {
    if (view && (!view->acceptsFirstResponder() || view->window() != this)) return false;
    auto previous = firstResponder();
    if (previous == view) return true;
    firstResponder_ = view;
    if (previous) previous->focusChanged(false);
    if (view) view->focusChanged(true);
    if (auto shown = backing()) shown->setNeedsDisplay();
    return true;
}

void Window::beginModal(std::shared_ptr<View> modalView) {
    if (!modalView) return;
    endModal();
    dismissMenu();
    tracking_.reset();
    setHovered(nullptr);
    responderBeforeModal_ = firstResponder();
    makeFirstResponder(nullptr);
    modal_ = std::move(modalView);
    modal_->window_ = this;
    if (auto shown = backing()) shown->setNeedsDisplay();
}

void Window::endModal(const View* modalView) {
    if (!modal_ || (modalView && modal_.get() != modalView)) return;
    auto modal = std::move(modal_);
    modal_.reset();
    if (tracking_ && tracking_->window() != this) tracking_.reset();
    makeFirstResponder(nullptr);
    modal->window_ = nullptr;
    makeFirstResponder(responderBeforeModal_.lock());
    responderBeforeModal_.reset();
    if (auto shown = backing()) shown->setNeedsDisplay();
}

bool Window::widgetAt(Point location) const {
    if (menu_ || modal_) return true;
    auto content = contentView();
    return content && content->hitTest(location) != nullptr;
}

void Window::mouseExitedWindow() {
    if (!tracking_) setHovered(nullptr);
}

void Window::updateHover(Point location) {
    auto content = modal_ ? modal_ : contentView();
    View* hit = content ? content->hitTest(location) : nullptr;
    setHovered(hit ? hit->shared_from_this() : nullptr);
}

void Window::setHovered(const std::shared_ptr<View>& view) {
    auto previous = hovered_.lock();
    if (previous == view) return;
    hovered_ = view;
    if (previous) previous->mouseExited();
    if (view) view->mouseEntered();
    std::optional<SystemCursor> cursor = view ? view->cursor() : std::nullopt;
    if (auto shown = backing()) shown->setCursorOverride(cursor);
}

void Window::popUpMenu(std::shared_ptr<View> menuView) {
    dismissMenu();
    tracking_.reset();
    setHovered(nullptr);
    menu_ = std::move(menuView);
    if (menu_) menu_->window_ = this;
    if (auto shown = backing()) shown->setNeedsDisplay();
}

void Window::dismissMenu() {
    if (!menu_) return;
    auto menu = std::move(menu_);
    menu_.reset();
    menu->window_ = nullptr;
    if (auto shown = backing()) shown->setNeedsDisplay();
}

namespace {
std::mutex screenLock;
std::vector<ScreenInfo>& screenList() {
    static std::vector<ScreenInfo> list;
    return list;
}
}  // namespace

std::shared_ptr<const ScreenInfo> mainScreen() {
    std::lock_guard<std::mutex> guard(screenLock);
    if (screenList().empty()) return nullptr;
    return std::make_shared<const ScreenInfo>(screenList().front());
}

std::vector<ScreenInfo> screens() {
    std::lock_guard<std::mutex> guard(screenLock);
    return screenList();
}

void setMainScreen(std::shared_ptr<const ScreenInfo> screen) {
    std::lock_guard<std::mutex> guard(screenLock);
    screenList().clear();
    if (!screen) return;
    ScreenInfo info = *screen;
    // A screen published by its usable area alone is taken as that large.
    if (info.frame.isZero()) info.frame = info.visibleFrame;
    screenList().push_back(info);
}

void setScreens(std::vector<ScreenInfo> list) {
    std::lock_guard<std::mutex> guard(screenLock);
    screenList() = std::move(list);
}

}  // namespace corvessa::platform
