#include "platform/ViewModel.h"

namespace corvessa::platform {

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
    contentView_ = std::move(view);
}

std::shared_ptr<View> Window::contentView() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return contentView_;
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
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return;
    visible_ = true;
    key_ = true;
}

void Window::orderOut() {
    std::lock_guard<std::mutex> guard(mutex_);
    visible_ = false;
    key_ = false;
}

void Window::setShouldClose(ShouldClose shouldClose) {
    std::lock_guard<std::mutex> guard(mutex_);
    shouldClose_ = std::move(shouldClose);
}

bool Window::performClose() {
    ShouldClose ask;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_) return false;
        ask = shouldClose_;
    }
    // The delegate runs without the lock: it may order the window out itself.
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

namespace {
std::mutex screenLock;
std::shared_ptr<const ScreenInfo>& screenSlot() {
    static std::shared_ptr<const ScreenInfo> screen;
    return screen;
}
}  // namespace

std::shared_ptr<const ScreenInfo> mainScreen() {
    std::lock_guard<std::mutex> guard(screenLock);
    return screenSlot();
}

void setMainScreen(std::shared_ptr<const ScreenInfo> screen) {
    std::lock_guard<std::mutex> guard(screenLock);
    screenSlot() = std::move(screen);
}

}  // namespace corvessa::platform
