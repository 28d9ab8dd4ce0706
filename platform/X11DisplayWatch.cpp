#include "platform/X11DisplayWatch.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "platform/DispatchQueue.h"
#include "platform/X11Errors.h"

namespace corvessa::platform {

namespace {

// How often a lost server is looked for again.
constexpr auto kReconnectInterval = std::chrono::milliseconds(250);

std::mutex& observerLock() {
    static std::mutex lock;
    return lock;
}

std::function<void(bool)>& observer() {
    static auto* value = new std::function<void(bool)>();
    return *value;
}

}  // namespace

// The whole screen when XRandR lists no monitor.
std::vector<X11Monitor> x11ReadMonitors(Display* display) {
    std::vector<X11Monitor> monitors;
    Window root = DefaultRootWindow(display);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
        RROutput primary = XRRGetOutputPrimary(display, root);
        if (resources) {
            for (int i = 0; i < resources->ncrtc; ++i) {
                XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
                if (!crtc) continue;
                if (crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
                    X11Monitor monitor;
                    monitor.id = uint32_t(resources->crtcs[i]);
                    monitor.bounds = Rect{double(crtc->x), double(crtc->y), double(crtc->width), double(crtc->height)};
                    for (int m = 0; m < resources->nmode; ++m) {
                        const XRRModeInfo& mode = resources->modes[m];
                        if (mode.id == crtc->mode && mode.hTotal != 0 && mode.vTotal != 0) {
                            monitor.refreshRate = double(mode.dotClock) / (double(mode.hTotal) * double(mode.vTotal));
                        }
                    }
                    for (int o = 0; o < crtc->noutput; ++o) monitor.primary |= crtc->outputs[o] == primary;
                    monitors.push_back(monitor);
                }
                XRRFreeCrtcInfo(crtc);
            }
            XRRFreeScreenResources(resources);
        }
    }
    if (monitors.empty()) {
        int screen = DefaultScreen(display);
        monitors.push_back(
            {0, Rect{0, 0, double(DisplayWidth(display, screen)), double(DisplayHeight(display, screen))}, 0, true});
    }
    bool anyPrimary = false;
    for (const auto& monitor : monitors) anyPrimary |= monitor.primary;
    if (!anyPrimary) monitors.front().primary = true;
    // The primary monitor first, as the main display leads the shareable list.
    std::stable_partition(monitors.begin(), monitors.end(), [](const X11Monitor& m) { return m.primary; });
    return monitors;
}

struct X11DisplayWatch::Shared {
    std::mutex lock;
    std::vector<X11Monitor> monitors;
    bool connected = false;
    bool wasLost = false;
    uint64_t epoch = 0;
    std::map<uint64_t, std::function<void()>> listeners;
    uint64_t nextToken = 1;
    // The watch thread's own (and the constructor's before it starts).
    std::unique_ptr<X11Connection> connection;
    int randrEventBase = -1;
};

X11DisplayWatch& X11DisplayWatch::shared() {
    // Kept for the whole process: its thread may still wait on the server at exit.
    static auto* watch = new X11DisplayWatch();
    return *watch;
}

X11DisplayWatch::X11DisplayWatch() : shared_(new Shared()) {
    connect();
    std::thread([this] { run(); }).detach();
}

std::vector<X11Monitor> X11DisplayWatch::monitors() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->monitors;
}

bool X11DisplayWatch::connected() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->connected;
}

uint64_t X11DisplayWatch::epoch() {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->epoch;
}

uint64_t X11DisplayWatch::addListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    uint64_t token = shared_->nextToken++;
    shared_->listeners[token] = std::move(listener);
    return token;
}

void X11DisplayWatch::removeListener(uint64_t token) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->listeners.erase(token);
}

void X11DisplayWatch::setConnectionObserver(std::function<void(bool)> value) {
    std::lock_guard<std::mutex> guard(observerLock());
    observer() = std::move(value);
}

bool X11DisplayWatch::connect() {
    auto connection = X11Connection::open();
    if (!connection) return false;
    Display* display = connection->get();
    int eventBase = -1, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        XRRSelectInput(display, DefaultRootWindow(display),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
        eventBase = -1;
    }
    auto monitors = x11ReadMonitors(display);
    if (connection->lost()) return false;
    shared_->connection = std::move(connection);
    shared_->randrEventBase = eventBase;
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->monitors = std::move(monitors);
    shared_->connected = true;
    ++shared_->epoch;
    return true;
}

void X11DisplayWatch::refresh() {
    auto monitors = x11ReadMonitors(shared_->connection->get());
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (!shared_->connection->lost()) shared_->monitors = std::move(monitors);
}

void X11DisplayWatch::notify() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        for (const auto& [token, listener] : shared_->listeners) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener();
}

void X11DisplayWatch::run() {
    setCurrentThreadName("com.corvessa.x11-display-watch");
    auto tell = [](bool connected) {
        std::function<void(bool)> current;
        {
            std::lock_guard<std::mutex> guard(observerLock());
            current = observer();
        }
        if (current) current(connected);
    };
    while (true) {
        auto& connection = shared_->connection;
        if (!connection || connection->lost()) {
            if (connection) {
                connection.reset();
                {
                    std::lock_guard<std::mutex> guard(shared_->lock);
                    shared_->monitors.clear();
                    shared_->connected = false;
                    shared_->wasLost = true;
                }
                tell(false);
                notify();
            }
            std::this_thread::sleep_for(kReconnectInterval);
            if (!connect()) continue;
            bool back;
            {
                std::lock_guard<std::mutex> guard(shared_->lock);
                back = shared_->wasLost;
                shared_->wasLost = false;
            }
            if (back) tell(true);
            notify();
            continue;
        }
        Display* display = connection->get();
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        ::poll(&wait, 1, 500);
        bool changed = false;
        while (!connection->lost() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (shared_->randrEventBase >= 0 && (event.type == shared_->randrEventBase + RRScreenChangeNotify ||
                                                 event.type == shared_->randrEventBase + RRNotify)) {
                XRRUpdateConfiguration(&event);
                changed = true;
            }
        }
        // A hang-up that Xlib has not read yet shows at the next request.
        if (!connection->lost() && (wait.revents & (POLLHUP | POLLERR))) XSync(display, False);
        if (connection->lost()) continue;
        if (changed) {
            refresh();
            notify();
        }
    }
}

}  // namespace corvessa::platform
