#include "platform/X11Desktop.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include "platform/X11Errors.h"

namespace corvessa::platform {

namespace {

// The single window named by a WINDOW property of `window`, or 0.
::Window windowProperty(Display* display, ::Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window named = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data) {
        named = ::Window(reinterpret_cast<unsigned long*>(data)[0]);
    }
    if (data) XFree(data);
    return named;
}

std::string rootProperty(Display* display, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1 << 20, False, XA_STRING, &type, &format,
                           &count, &after, &data) == Success &&
        type == XA_STRING && format == 8 && data) {
        text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    return text;
}

}  // namespace

bool hasWindowManager(Display* display) {
    if (!display) return false;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    ::Window named = windowProperty(display, DefaultRootWindow(display), check);
    // A window manager that died leaves its property behind on the root: the named window must
    // still exist and name itself.
    return named != 0 && windowProperty(display, named, check) == named;
}

std::optional<double> resourceDpi(Display* display) {
    if (!display) return std::nullopt;
    std::string resources = rootProperty(display, XInternAtom(display, "RESOURCE_MANAGER", False));
    if (resources.empty()) return std::nullopt;
    static bool initialised = [] {
        XrmInitialize();
        return true;
    }();
    (void)initialised;
    XrmDatabase database = XrmGetStringDatabase(resources.c_str());
    if (!database) return std::nullopt;
    std::optional<double> dpi;
    char* type = nullptr;
    XrmValue value{};
    if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
        std::string text(value.addr, value.size);
        char* end = nullptr;
        double parsed = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && std::isfinite(parsed) && parsed > 0) dpi = parsed;
    }
    XrmDestroyDatabase(database);
    return dpi;
}

std::optional<double> physicalDpi(Display* display) {
    if (!display) return std::nullopt;
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase)) return std::nullopt;
    ::Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return std::nullopt;
    RROutput primary = XRRGetOutputPrimary(display, root);
    std::optional<double> dpi;
    auto measure = [&](RROutput output) -> std::optional<double> {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
        if (!info) return std::nullopt;
        std::optional<double> result;
        if (info->connection == RR_Connected && info->crtc && info->mm_width > 0) {
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
                if (crtc->width > 0) result = double(crtc->width) * 25.4 / double(info->mm_width);
                XRRFreeCrtcInfo(crtc);
            }
        }
        XRRFreeOutputInfo(info);
        return result;
    };
    if (primary) dpi = measure(primary);
    for (int index = 0; !dpi && index < resources->noutput; ++index) dpi = measure(resources->outputs[index]);
    XRRFreeScreenResources(resources);
    if (dpi) return dpi;
    // Outputs that do not know their size (a virtual screen's): the screen's own, as RandR gives it.
    int count = 0;
    XRRScreenSize* sizes = XRRSizes(display, DefaultScreen(display), &count);
    XRRScreenConfiguration* configuration = XRRGetScreenInfo(display, root);
    if (configuration) {
        Rotation rotation = 0;
        SizeID current = XRRConfigCurrentConfiguration(configuration, &rotation);
        if (sizes && current < count && sizes[current].mwidth > 0 && sizes[current].width > 0) {
            dpi = double(sizes[current].width) * 25.4 / double(sizes[current].mwidth);
        }
        XRRFreeScreenConfigInfo(configuration);
    }
    return dpi;
}

double desktopDpi(Display* display) {
    if (auto dpi = resourceDpi(display)) return *dpi;
    if (auto dpi = physicalDpi(display)) return *dpi;
    return 96;
}

double backingScaleForDpi(double dpi) {
    // Quarter steps: a screen a little off 96 or 192 dpi still draws at 1x or 2x.
    double scale = std::round(dpi / 96 * 4) / 4;
    return std::clamp(scale, 1.0, 5.0);
}

double currentDesktopDpi() {
    installX11ErrorHandlers();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 96;
    double dpi = desktopDpi(display);
    XCloseDisplay(display);
    return dpi;
}

Display* x11DisplayOf(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
    return info.info.x11.display;
}

unsigned long x11WindowOf(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return info.info.x11.window;
}

void keepProcessOnLostConnection(Display* display, std::atomic<bool>* lost) {
    if (!display) return;
    installX11ErrorHandlers();
    XSetIOErrorExitHandler(
        display, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, lost);
}

void watchDesktopResources(Display* display) {
    if (!display) return;
    ::Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    long mask = XGetWindowAttributes(display, root, &attributes) ? attributes.your_event_mask : 0;
    XSelectInput(display, root, mask | PropertyChangeMask);
    XFlush(display);
}

bool isDesktopResourceChange(const SDL_Event& event) {
    if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11) return false;
    const XEvent& x = event.syswm.msg->msg.x11.event;
    if (x.type != PropertyNotify) return false;
    Display* display = x.xproperty.display;
    return x.xproperty.window == DefaultRootWindow(display) &&
           x.xproperty.atom == XInternAtom(display, "RESOURCE_MANAGER", False);
}

}  // namespace corvessa::platform
