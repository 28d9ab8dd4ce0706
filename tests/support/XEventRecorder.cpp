#include "support/XEventRecorder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <condition_variable>
#include <poll.h>
#include <unistd.h>

namespace corvessa::testing {

struct XEventRecorder::State {
    Display* display = nullptr;
    Display* cursorDisplay = nullptr;
    Window window = 0;
    int wake[2] = {-1, -1};
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Event> events;
    bool stopping = false;
};

std::unique_ptr<XEventRecorder> XEventRecorder::start(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return nullptr;
    std::unique_ptr<XEventRecorder> recorder(new XEventRecorder());
    auto state = std::make_shared<State>();
    state->display = display;
    if (::pipe(state->wake) != 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    attributes.override_redirect = True;
    state->window = XCreateWindow(display, RootWindow(display, screen), 0, 0, unsigned(DisplayWidth(display, screen)),
                                  unsigned(DisplayHeight(display, screen)), 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    XStoreName(display, state->window, "Recorder");
    XMapRaised(display, state->window);
    // Mapped before it takes the focus.
    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display, state->window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    recorder->state_ = state;
    recorder->thread_ = std::thread([raw = recorder.get()] { raw->run(); });
    return recorder;
}

XEventRecorder::~XEventRecorder() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
    }
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(state_->wake[1], &byte, 1);
    thread_.join();
    XDestroyWindow(state_->display, state_->window);
    XCloseDisplay(state_->display);
    if (state_->cursorDisplay) XCloseDisplay(state_->cursorDisplay);
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
}

void XEventRecorder::run() {
    Display* display = state_->display;
    while (true) {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            if (state_->stopping) return;
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            Event recorded;
            switch (event.type) {
                case KeyPress:
                case KeyRelease: {
                    recorded.type = event.type == KeyPress ? "press" : "release";
                    KeySym symbol = XLookupKeysym(&event.xkey, 0);
                    const char* name = XKeysymToString(symbol);
                    recorded.key = name ? name : "";
                    recorded.x = event.xkey.x_root;
                    recorded.y = event.xkey.y_root;
                    recorded.state = event.xkey.state;
                    break;
                }
                case ButtonPress:
                case ButtonRelease:
                    recorded.type = event.type == ButtonPress ? "button-press" : "button-release";
                    recorded.button = event.xbutton.button;
                    recorded.x = event.xbutton.x_root;
                    recorded.y = event.xbutton.y_root;
                    recorded.state = event.xbutton.state;
                    break;
                case MotionNotify:
                    recorded.type = "motion";
                    recorded.x = event.xmotion.x_root;
                    recorded.y = event.xmotion.y_root;
                    recorded.state = event.xmotion.state;
                    break;
                default:
                    continue;
            }
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->events.push_back(recorded);
            state_->changed.notify_all();
        }
        pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
        ::poll(waits, 2, 200);
    }
}

std::vector<XEventRecorder::Event> XEventRecorder::events() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->events;
}

void XEventRecorder::clear() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->events.clear();
}

bool XEventRecorder::waitFor(const std::function<bool(const std::vector<Event>&)>& condition,
                             std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(state_->lock);
    return state_->changed.wait_for(guard, limit, [&] { return condition(state_->events); });
}

void XEventRecorder::showCursor(unsigned shape) {
    // A connection of its own (the recorder's is read on its thread), kept like an application's.
    if (!state_->cursorDisplay) state_->cursorDisplay = XOpenDisplay(DisplayString(state_->display));
    Display* display = state_->cursorDisplay;
    if (!display) return;
    Cursor cursor = XCreateFontCursor(display, shape);
    XDefineCursor(display, state_->window, cursor);
    XFreeCursor(display, cursor);
    XSync(display, False);
}

bool XEventRecorder::isKeyDown(const std::string& keysym) const {
    Display* display = XOpenDisplay(DisplayString(state_->display));
    if (!display) return false;
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym.c_str()));
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XCloseDisplay(display);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

std::vector<std::string> keyStrokes(const std::vector<XEventRecorder::Event>& events) {
    std::vector<std::string> strokes;
    for (const auto& event : events) {
        if (event.type == "press") strokes.push_back("+" + event.key);
        if (event.type == "release") strokes.push_back("-" + event.key);
    }
    return strokes;
}

}  // namespace corvessa::testing
