#include "platform/X11Errors.h"

#include <mutex>
#include <vector>

#include <X11/Xlib.h>

namespace corvessa::platform {

namespace {

thread_local int lastError = 0;

int noteError(Display*, XErrorEvent* event) {
    lastError = event->error_code;
    return 0;
}

int quietIOError(Display*) { return 0; }

}  // namespace

void installX11ErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(noteError);
        XSetIOErrorHandler(quietIOError);
    });
}

int& x11LastError() { return lastError; }

std::unique_ptr<X11Connection> X11Connection::open() {
    installX11ErrorHandlers();
    std::unique_ptr<X11Connection> connection(new X11Connection());
    connection->display_ = XOpenDisplay(nullptr);
    if (!connection->display_) return nullptr;
    XSetIOErrorExitHandler(
        connection->display_, [](Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); },
        &connection->lost_);
    return connection;
}

X11Connection::~X11Connection() {
    if (!display_) return;
    if (!lost_.load()) {
        XCloseDisplay(display_);
        return;
    }
    // Closing a connection the server dropped would only fail again inside Xlib; it is kept
    // for the rest of the process instead.
    static std::mutex abandonedLock;
    static std::vector<Display*>* abandoned = new std::vector<Display*>();
    std::lock_guard<std::mutex> guard(abandonedLock);
    abandoned->push_back(display_);
}

bool X11Connection::probe() {
    if (lost()) return false;
    XSync(display_, False);
    return !lost();
}

std::optional<ScreenPoint> X11Connection::pointerLocation() const {
    if (lost()) return std::nullopt;
    ::Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &windowX, &windowY,
                       &mask)) {
        return std::nullopt;
    }
    return ScreenPoint{double(rootX), double(rootY)};
}

}  // namespace corvessa::platform
