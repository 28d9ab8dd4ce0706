#include "platform/Display.h"

#include <X11/Xlib.h>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/X11DisplayWatch.h"

namespace corvessa::platform {

namespace {

struct Closer {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, Closer>;

}  // namespace

bool virtualDisplaySelected() {
    const char* value = std::getenv("CORVESSA_VIRTUAL_DISPLAY");
    return value && std::strcmp(value, "1") == 0;
}

bool inMemoryDesktop() {
    const char* display = std::getenv("DISPLAY");
    return virtualDisplaySelected() || !display || !*display;
}

std::optional<DisplayMode> mainDisplay() {
    if (virtualDisplaySelected()) {
        return DisplayMode{"Virtual Display", 0, 0, 1920, 1080, 60, true, true};
    }
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) return std::nullopt;
    int screen = DefaultScreen(display.get());
    DisplayMode mode;
    mode.name = "X Display " + std::string(DisplayString(display.get()));
    mode.pixelWidth = DisplayWidth(display.get(), screen);
    mode.pixelHeight = DisplayHeight(display.get(), screen);
    // Core Xlib does not report the refresh rate.
    mode.refreshRate = 0;
    return mode;
}

void observeDisplayConnection(std::function<void(bool)> observer) {
    if (inMemoryDesktop()) return;
    X11DisplayWatch::setConnectionObserver(std::move(observer));
    (void)X11DisplayWatch::shared();
}

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (type && std::strcmp(type, "wayland") == 0) || (wayland && *wayland);
}

bool declareUserActivity() {
    if (virtualDisplaySelected()) return true;
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) return false;
    XResetScreenSaver(display.get());
    XFlush(display.get());
    return true;
}

bool desktopLocked() {
    if (virtualDisplaySelected()) return false;
    DisplayHandle display(XOpenDisplay(nullptr));
    return !display;
}

}  // namespace corvessa::platform
