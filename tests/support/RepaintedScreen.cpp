#include "support/RepaintedScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <utility>

namespace corvessa::testing {

RepaintedScreen::RepaintedScreen(const std::string& display, int x, int y, int width, int height, Painter paint)
    : x_(x), y_(y), width_(width), height_(height), paint_(std::move(paint)) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    thread_ = std::thread([this] { run(); });
}

RepaintedScreen::~RepaintedScreen() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
}

void RepaintedScreen::run() {
    int screen = DefaultScreen(display_);
    Window root = RootWindow(display_, screen);
    GC gc = DefaultGC(display_, screen);
    std::vector<uint32_t> pixels(size_t(width_) * size_t(height_));
    XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)),
                                 ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), unsigned(width_),
                                 unsigned(height_), 32, 0);
    // Xlib cuts a large image into several requests, between which a capture could see half of
    // the new picture: the image goes to a pixmap first, and one copy puts it on the screen.
    Pixmap staging = XCreatePixmap(display_, root, unsigned(width_), unsigned(height_),
                                   unsigned(DefaultDepth(display_, screen)));
    for (uint32_t frame = 0; !stop_; ++frame) {
        paint_(pixels, frame);
        XPutImage(display_, staging, gc, image, 0, 0, 0, 0, unsigned(width_), unsigned(height_));
        XCopyArea(display_, staging, root, gc, 0, 0, unsigned(width_), unsigned(height_), x_, y_);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    XFreePixmap(display_, staging);
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
}

}  // namespace corvessa::testing
