#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/EventPosting.h"
#include "platform/KeyboardTap.h"
#include "platform/X11DisplayWatch.h"
#include "platform/X11Errors.h"
#include "platform/X11Keyboard.h"

#include <pthread.h>

namespace corvessa::platform {

namespace {

// The device flag of each modifier key (macOS key code).
const std::map<uint16_t, uint64_t>& modifierDeviceFlags() {
    static const std::map<uint16_t, uint64_t> flags = {
        {59, ModifierFlag::leftControl},  {56, ModifierFlag::leftShift},   {58, ModifierFlag::leftOption},
        {55, ModifierFlag::leftCommand},  {62, ModifierFlag::rightControl}, {60, ModifierFlag::rightShift},
        {61, ModifierFlag::rightOption}, {54, ModifierFlag::rightCommand},
    };
    return flags;
}

class X11KeyboardTap : public KeyboardTap {
public:
    X11KeyboardTap(Handler handler) : handler_(std::move(handler)) {}

    ~X11KeyboardTap() override { stop(); }

    bool start(const std::string& threadName, std::optional<uint16_t> heldKey, std::string& failure) {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            failure = "no wake pipe";
            return false;
        }
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, threadName, heldKey, ready = std::move(ready)]() mutable {
            pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
            heldKey_ = heldKey;
            std::string problem = setUp(heldKey);
            bool ok = problem.empty();
            ready.set_value(problem);
            if (ok) run();
            tearDown();
        });
        failure = started.get();
        if (!failure.empty()) {
            thread_.join();
            closePipe();
            return false;
        }
        return true;
    }

    bool setHeldKey(std::optional<uint16_t> keyCode) override {
        std::unique_lock<std::mutex> guard(lock_);
        if (!thread_.joinable() || stopping_) return false;
        request_ = keyCode;
        requestAnswer_.reset();
        wakeThread();
        answered_.wait(guard, [this] { return requestAnswer_.has_value() || stopping_; });
        bool held = requestAnswer_.value_or(false);
        requestAnswer_.reset();
        return held;
    }

    void stop() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!thread_.joinable()) return;
            stopping_ = true;
            wakeThread();
        }
        answered_.notify_all();
        if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
        closePipe();
    }

private:
    void wakeThread() {
        char byte = 1;
        [[maybe_unused]] ssize_t written = ::write(wake_[1], &byte, 1);
    }

    void closePipe() {
        for (int& fd : wake_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    std::string setUp(std::optional<uint16_t> heldKey) {
        connection_ = X11Connection::open();
        if (!connection_) return "no display";
        display_ = connection_->get();
        int event = 0, error = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error)) return "no XInput";
        // 2.2 delivers raw events while another client grabs the keyboard (as window managers do
        // on Alt+Tab), so a modifier let go meanwhile is seen.
        int major = 2, minor = 2;
        if (XIQueryVersion(display_, &major, &minor) != Success) return "no XInput 2";
        root_ = DefaultRootWindow(display_);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{};
        mask.deviceid = XIAllMasterDevices;
        mask.mask_len = sizeof bits;
        mask.mask = bits;
        XISelectEvents(display_, root_, &mask, 1);
        Bool supported = False;
        // Auto-repeat comes as presses without releases in between, as repeats are told apart.
        XkbSetDetectableAutoRepeat(display_, True, &supported);
        codes_ = X11KeyCodes::read(display_);
        netWmPid_ = XInternAtom(display_, "_NET_WM_PID", False);
        if (!grab(heldKey)) return "the key is held by another client";
        return "";
    }

    void tearDown() {
        if (connection_ && !connection_->lost() && grabbed_) XUngrabKey(display_, int(*grabbed_), AnyModifier, root_);
        connection_.reset();
        display_ = nullptr;
        grabbed_.reset();
        down_.clear();
        modifierBits_ = 0;
    }

    bool grab(std::optional<uint16_t> keyCode) {
        if (connection_->lost()) return false;
        if (grabbed_) XUngrabKey(display_, int(*grabbed_), AnyModifier, root_);
        grabbed_.reset();
        down_.clear();
        XSync(display_, False);
        if (!keyCode) return true;
        auto keycode = codes_.keycodeFor(*keyCode);
        // A key this keyboard does not have can never be pressed: nothing to hold.
        if (!keycode) return true;
        x11LastError() = 0;
        XGrabKey(display_, int(*keycode), AnyModifier, root_, False, GrabModeAsync, GrabModeSync);
        XSync(display_, False);
        if (x11LastError() != 0) {
            XUngrabKey(display_, int(*keycode), AnyModifier, root_);
            XSync(display_, False);
            return false;
        }
        grabbed_ = *keycode;
        return true;
    }

    void run() {
        while (true) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                if (stopping_) return;
                if (request_) {
                    auto key = *request_;
                    request_.reset();
                    heldKey_ = key;
                    guard.unlock();
                    bool held = connection_ && grab(key);
                    guard.lock();
                    requestAnswer_ = held;
                    answered_.notify_all();
                }
            }
            // A server that went away: the watch waits for one on the display and starts over.
            if (!connection_ || connection_->lost()) {
                if (connection_) tearDown();
                drainWake(250);
                if (X11DisplayWatch::shared().connected() && !setUp(heldKey_).empty()) tearDown();
                continue;
            }
            while (XPending(display_) > 0 && !connection_->lost()) {
                XEvent event;
                XNextEvent(display_, &event);
                dispatch(event);
            }
            pollfd waits[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int ready = ::poll(waits, 2, modifierBits_ ? 500 : 1000);
            if (ready < 0) continue;
            if (ready == 0 && modifierBits_ && !connection_->lost()) releaseModifiersTheServerSeesUp();
            if (waits[1].revents & POLLIN) drainWake(0);
            // The hang-up shows as a lost connection at the next request.
            if (waits[0].revents & (POLLHUP | POLLERR)) XSync(display_, False);
        }
    }

    void drainWake(int waitMilliseconds) {
        if (waitMilliseconds > 0) {
            pollfd wait{wake_[0], POLLIN, 0};
            ::poll(&wait, 1, waitMilliseconds);
        }
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
    }

    // A modifier whose release came while no raw event could reach the tap (a grab of a server
    // without XInput 2.2) would stay held: the server's own key state settles it.
    void releaseModifiersTheServerSeesUp() {
        char keys[32] = {};
        XQueryKeymap(display_, keys);
        if (connection_->lost()) return;
        for (const auto& [macCode, flag] : modifierDeviceFlags()) {
            if (!(modifierBits_ & flag)) continue;
            auto keycode = codes_.keycodeFor(macCode);
            if (!keycode || *keycode >= 256 || (keys[*keycode / 8] >> (*keycode % 8)) & 1) continue;
            modifierBits_ &= ~flag;
            TapEvent tapEvent;
            tapEvent.type = TapEvent::Type::flagsChanged;
            tapEvent.keyCode = macCode;
            tapEvent.flags = modifierBits_;
            handler_(tapEvent);
        }
    }

    void dispatch(XEvent& event) {
        if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
            if (!XGetEventData(display_, &event.xcookie)) return;
            if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
                auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
                rawKey(unsigned(raw->detail), event.xcookie.evtype == XI_RawKeyPress);
            }
            XFreeEventData(display_, &event.xcookie);
            return;
        }
        if (event.type == KeyPress || event.type == KeyRelease) heldKeyEvent(event.xkey);
    }

    void rawKey(unsigned keycode, bool down) {
        if (grabbed_ && keycode == *grabbed_) {
            // The held key's own presses come through the grab; its releases may not.
            if (!down) down_.erase(keycode);
            return;
        }
        auto macCode = codes_.macKeyCodeFor(keycode);
        if (!macCode) return;
        auto flag = modifierDeviceFlags().find(*macCode);
        if (flag == modifierDeviceFlags().end()) return;
        if (down) {
            modifierBits_ |= flag->second;
        } else {
            modifierBits_ &= ~flag->second;
        }
        TapEvent tapEvent;
        tapEvent.type = TapEvent::Type::flagsChanged;
        tapEvent.keyCode = *macCode;
        tapEvent.flags = modifierBits_;
        tapEvent.userData = takeInjectedKey(keycode, down) ? EventPoster::kHostEventMark : 0;
        handler_(tapEvent);
    }

    void heldKeyEvent(const XKeyEvent& key) {
        const bool down = key.type == KeyPress;
        auto macCode = codes_.macKeyCodeFor(key.keycode);
        if (!grabbed_ || key.keycode != *grabbed_ || !macCode) {
            if (down) XAllowEvents(display_, ReplayKeyboard, key.time);
            return;
        }
        TapEvent tapEvent;
        tapEvent.type = down ? TapEvent::Type::keyDown : TapEvent::Type::keyUp;
        tapEvent.keyCode = *macCode;
        tapEvent.isRepeat = down && down_.count(key.keycode) != 0;
        tapEvent.userData = takeInjectedKey(key.keycode, down) ? EventPoster::kHostEventMark : 0;
        if (down) {
            down_.insert(key.keycode);
            tapEvent.targetProcess = focusProcess();
        } else {
            down_.erase(key.keycode);
        }
        TapDecision decision = handler_(tapEvent);
        // A press waits in the grab: swallowed, the grab keeps the key until its release; passed,
        // it goes on to its window as if nothing had held it. A release during the grab is ours.
        if (down) XAllowEvents(display_, decision == TapDecision::swallow ? AsyncKeyboard : ReplayKeyboard, key.time);
        XFlush(display_);
    }

    std::optional<int64_t> focusProcess() {
        ::Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == None || focus == PointerRoot) {
            ::Window rootReturn = None, child = None;
            int rootX, rootY, winX, winY;
            unsigned mask;
            if (!XQueryPointer(display_, root_, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) {
                return std::nullopt;
            }
            focus = child;
        }
        for (::Window window = focus; window != None && window != root_;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            x11LastError() = 0;
            if (XGetWindowProperty(display_, window, netWmPid_, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                   &after, &data) == Success &&
                data) {
                std::optional<int64_t> pid;
                if (type == XA_CARDINAL && format == 32 && count == 1) pid = int64_t(*reinterpret_cast<unsigned long*>(data));
                XFree(data);
                if (pid) return pid;
            }
            ::Window rootReturn = None, parent = None;
            ::Window* children = nullptr;
            unsigned childCount = 0;
            if (!XQueryTree(display_, window, &rootReturn, &parent, &children, &childCount)) return std::nullopt;
            if (children) XFree(children);
            window = parent;
        }
        return std::nullopt;
    }

    const Handler handler_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::mutex lock_;
    std::condition_variable answered_;
    bool stopping_ = false;
    std::optional<std::optional<uint16_t>> request_;
    std::optional<bool> requestAnswer_;

    // The tap thread's own.
    std::unique_ptr<X11Connection> connection_;
    Display* display_ = nullptr;
    ::Window root_ = None;
    int xiOpcode_ = 0;
    Atom netWmPid_ = None;
    X11KeyCodes codes_;
    std::optional<unsigned> grabbed_;
    std::optional<uint16_t> heldKey_;  // the key asked for last, held again on a new server
    std::set<unsigned> down_;
    uint64_t modifierBits_ = 0;
};

}  // namespace

std::unique_ptr<KeyboardTap> startKeyboardTap(const std::string& threadName, std::optional<uint16_t> heldKey,
                                              KeyboardTap::Handler handler, std::string& failure) {
    auto tap = std::make_unique<X11KeyboardTap>(std::move(handler));
    if (!tap->start(threadName, heldKey, failure)) return nullptr;
    return tap;
}

std::optional<std::string> processPath(int64_t pid) {
    char buffer[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0) return std::nullopt;
    return std::string(buffer, size_t(length));
}

}  // namespace corvessa::platform
