#include "platform/XdndDropTarget.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <poll.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/PasteboardText.h"
#include "platform/XdndWire.h"

namespace corvessa::platform {

namespace {

constexpr int kVersion = 5;

}  // namespace

std::unique_ptr<XdndDropTarget> XdndDropTarget::install(unsigned long window, Decision canAccept, Decision perform,
                                                        DirectSave directSave, _XDisplay* owner) {
    DeferredPerform deferred;
    if (perform) {
        deferred = [perform = std::move(perform)](const std::vector<std::string>& paths, int x, int y, Finish finish) {
            if (!perform(paths, x, y)) return false;
            finish(true);
            return true;
        };
    }
    return install(window, std::move(canAccept), std::move(deferred), std::move(directSave), owner);
}

std::unique_ptr<XdndDropTarget> XdndDropTarget::install(unsigned long window, Decision canAccept,
                                                        DeferredPerform perform, DirectSave directSave,
                                                        _XDisplay* owner) {
    auto connection = X11Connection::open();
    if (!connection || window == None) return nullptr;
    Display* display = connection->get();
    XWindowAttributes attributes;
    x11LastError() = 0;
    if (!XGetWindowAttributes(display, window, &attributes) || x11LastError() != 0) return nullptr;
    std::unique_ptr<XdndDropTarget> target(new XdndDropTarget());
    target->connection_ = std::move(connection);
    target->window_ = window;
    target->root_ = DefaultRootWindow(display);
    target->canAccept_ = std::move(canAccept);
    target->perform_ = std::move(perform);
    target->directSave_ = std::move(directSave);
    target->proxy_ = XCreateWindow(display, target->root_, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                   CopyFromParent, 0, nullptr);
    const long version = kVersion;
    const long proxy = long(target->proxy_);
    const Atom proxyAtom = XInternAtom(display, "XdndProxy", False);
    XChangeProperty(display, target->proxy_, XInternAtom(display, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XChangeProperty(display, target->proxy_, proxyAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&proxy), 1);
    XChangeProperty(display, window, proxyAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&proxy), 1);
    if (owner) {
        // Sources that look for awareness on the window itself find it there too: whatever
        // they send it comes here.
        XChangeProperty(display, window, XInternAtom(display, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&version), 1);
        target->markedAware_ = true;
        target->redirect_ = XdndMessageRedirect::install(owner, window, *target->connection_, target->proxy_);
    }
    XSync(display, False);
    target->thread_ = std::thread([raw = target.get()] { raw->run(); });
    return target;
}

XdndDropTarget::~XdndDropTarget() {
    redirect_.reset();
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_->lost()) return;
    Display* display = connection_->get();
    const Atom proxyAtom = XInternAtom(display, "XdndProxy", False);
    if (firstLong(readXdndProperty(display, window_, proxyAtom, XA_WINDOW)) == proxy_) {
        XDeleteProperty(display, window_, proxyAtom);
        if (markedAware_) XDeleteProperty(display, window_, XInternAtom(display, "XdndAware", False));
    }
    // A drop still waiting for its outcome is not known to be done.
    finishSettledDrops();
    {
        std::lock_guard<std::mutex> guard(settled_->lock);
        settled_->closed = true;
    }
    for (const auto& [drop, source] : waiting_) finish(source, false);
    XDestroyWindow(display, proxy_);
    XSync(display, False);
}

void XdndDropTarget::run() {
    Display* display = connection_->get();
    const int descriptor = ConnectionNumber(display);
    while (!stopping_ && !connection_->lost()) {
        while (XPending(display) > 0 && !connection_->lost()) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.format != 32) continue;
            Message message;
            message.type = event.xclient.message_type;
            std::copy_n(event.xclient.data.l, 5, message.l);
            handleMessage(message);
        }
        finishSettledDrops();
        pollfd wait{descriptor, POLLIN, 0};
        poll(&wait, 1, 50);
    }
}

void XdndDropTarget::handleMessage(const Message& message) {
    Display* display = connection_->get();
    auto is = [&](const char* name) { return Atom(message.type) == XInternAtom(display, name, False); };
    if (is("XdndEnter")) {
        source_ = Window(message.l[0]);
        version_ = int((unsigned long)message.l[1] >> 24);
        std::vector<Atom> types;
        if (message.l[1] & 1) {
            types = atomsOf(readXdndProperty(display, source_, XInternAtom(display, "XdndTypeList", False), XA_ATOM));
        } else {
            for (int i = 2; i < 5; ++i)
                if (message.l[i] != None) types.push_back(Atom(message.l[i]));
        }
        const Atom uriList = XInternAtom(display, "text/uri-list", False);
        offersFiles_ = std::find(types.begin(), types.end(), uriList) != types.end();
        const Atom directSave = XInternAtom(display, "XdndDirectSave0", False);
        offersSave_ = std::find(types.begin(), types.end(), directSave) != types.end();
        // What the drag carries is asked at its first position, with that position's time.
        contentRead_ = false;
        paths_.clear();
        saveName_.clear();
        accepted_ = false;
        return;
    }
    if (source_ == None || Window(message.l[0]) != source_) return;
    if (is("XdndPosition")) {
        if (!contentRead_) {
            contentRead_ = true;
            paths_ = offersFiles_ ? convertURIList(Time((unsigned long)message.l[3])) : std::vector<std::string>();
            saveName_ = paths_.empty() && offersSave_ && directSave_.place ? readDirectSaveName() : std::string();
        }
        const int rootX = int((message.l[2] >> 16) & 0xFFFF), rootY = int(message.l[2] & 0xFFFF);
        int x = 0, y = 0;
        Window child = None;
        XTranslateCoordinates(display, root_, window_, rootX, rootY, &x, &y, &child);
        lastX_ = x;
        lastY_ = y;
        requestedAction_ = message.l[4];
        long action = long(XInternAtom(display, "XdndActionCopy", False));
        if (!saveName_.empty()) {
            accepted_ = !directSave_.place(saveName_, x, y).empty();
            // A direct save answers with the source's own action (XdndActionDirectSave).
            if (requestedAction_ != long(None)) action = requestedAction_;
        } else {
            accepted_ = !paths_.empty() && canAccept_ && canAccept_(paths_, x, y);
        }
        // Positions keep coming wherever the pointer goes: the picture is not a rectangle we name.
        answer(XInternAtom(display, "XdndStatus", False), (accepted_ ? 1 : 0) | 2, 0, 0,
               accepted_ ? action : long(None));
    } else if (is("XdndLeave")) {
        source_ = None;
        paths_.clear();
        saveName_.clear();
        accepted_ = false;
    } else if (is("XdndDrop")) {
        bool done = false;
        if (!saveName_.empty()) {
            // The folder is asked again: something may have taken the name meanwhile.
            const std::string path = accepted_ ? directSave_.place(saveName_, lastX_, lastY_) : std::string();
            if (!path.empty()) {
                done = requestDirectSave(path);
                if (directSave_.saved) directSave_.saved(path, done);
            }
        } else {
            if (offersFiles_ && paths_.empty()) {
                // The source answered nothing at the first position: the drop's own time is the
                // one every source serves (Qt's among them).
                paths_ = convertURIList(Time((unsigned long)message.l[2]));
                accepted_ = !paths_.empty() && canAccept_ && canAccept_(paths_, lastX_, lastY_);
            }
            if (accepted_ && perform_) {
                const uint64_t drop = ++lastDrop_;
                waiting_[drop] = source_;
                // Called or dropped, once: what it says is answered on this thread.
                struct Once {
                    std::weak_ptr<Settled> settled;
                    uint64_t drop;
                    std::mutex lock;
                    bool said = false;
                    void say(bool done) {
                        {
                            std::lock_guard<std::mutex> guard(lock);
                            if (std::exchange(said, true)) return;
                        }
                        auto shared = settled.lock();
                        if (!shared) return;
                        std::lock_guard<std::mutex> guard(shared->lock);
                        if (!shared->closed) shared->outcomes.emplace_back(drop, done);
                    }
                    ~Once() { say(false); }
                };
                auto once = std::make_shared<Once>();
                once->settled = settled_;
                once->drop = drop;
                Finish finish = [once](bool done) { once->say(done); };
                if (perform_(paths_, lastX_, lastY_, std::move(finish))) {
                    source_ = None;
                    paths_.clear();
                    saveName_.clear();
                    accepted_ = false;
                    finishSettledDrops();
                    return;
                }
                waiting_.erase(drop);
            }
        }
        const long doneAction = !saveName_.empty() && requestedAction_ != long(None)
                                    ? requestedAction_
                                    : long(XInternAtom(display, "XdndActionCopy", False));
        answer(XInternAtom(display, "XdndFinished", False), done ? 1 : 0, done ? doneAction : long(None), 0, 0);
        source_ = None;
        paths_.clear();
        saveName_.clear();
        accepted_ = false;
    }
}

void XdndDropTarget::answer(unsigned long type, long l1, long l2, long l3, long l4) {
    sendXdndMessage(connection_->get(), source_, source_, window_, type, l1, l2, l3, l4);
}

void XdndDropTarget::finish(unsigned long source, bool done) {
    if (connection_->lost()) return;
    Display* display = connection_->get();
    sendXdndMessage(display, source, source, window_, XInternAtom(display, "XdndFinished", False), done ? 1 : 0,
                    done ? long(XInternAtom(display, "XdndActionCopy", False)) : long(None), 0, 0);
    XFlush(display);
}

void XdndDropTarget::finishSettledDrops() {
    std::vector<std::pair<uint64_t, bool>> outcomes;
    {
        std::lock_guard<std::mutex> guard(settled_->lock);
        outcomes.swap(settled_->outcomes);
    }
    for (const auto& [drop, done] : outcomes) {
        auto waiting = waiting_.find(drop);
        if (waiting == waiting_.end()) continue;
        finish(waiting->second, done);
        waiting_.erase(waiting);
    }
}

std::vector<std::string> XdndDropTarget::convertURIList(unsigned long time) {
    Display* display = connection_->get();
    const Atom property = XInternAtom(display, "CORVESSA_XDND_DROP", False);
    XDeleteProperty(display, proxy_, property);
    XConvertSelection(display, XInternAtom(display, "XdndSelection", False),
                      XInternAtom(display, "text/uri-list", False), property, proxy_, time);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    XEvent event;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline && !connection_->lost()) {
        if (XCheckTypedWindowEvent(display, proxy_, SelectionNotify, &event)) {
            answered = true;
            break;
        }
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        poll(&wait, 1, 20);
    }
    if (!answered || event.xselection.property == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> paths;
    if (XGetWindowProperty(display, proxy_, property, 0, 1 << 22, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 8 && type != XInternAtom(display, "INCR", False)) {
        paths = pathsFromURIList(std::string_view(reinterpret_cast<const char*>(data), count), false);
    }
    if (data) XFree(data);
    return paths;
}

std::string XdndDropTarget::readDirectSaveName() {
    Display* display = connection_->get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, source_, XInternAtom(display, "XdndDirectSave0", False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
        name.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    return name;
}

bool XdndDropTarget::requestDirectSave(const std::string& path) {
    Display* display = connection_->get();
    const Atom directSave = XInternAtom(display, "XdndDirectSave0", False);
    std::string uri = uriListFromPaths({path}, false);
    while (!uri.empty() && (uri.back() == '\n' || uri.back() == '\r')) uri.pop_back();
    XChangeProperty(display, source_, directSave, XInternAtom(display, "text/plain", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uri.data()), int(uri.size()));
    const Atom property = XInternAtom(display, "CORVESSA_XDND_SAVE", False);
    XDeleteProperty(display, proxy_, property);
    XConvertSelection(display, XInternAtom(display, "XdndSelection", False), directSave, property, proxy_,
                      CurrentTime);
    XFlush(display);
    // The source writes the item before it answers: no deadline, only the target's end.
    XEvent event;
    bool answered = false;
    while (!answered && !stopping_ && !connection_->lost()) {
        if (XCheckTypedWindowEvent(display, proxy_, SelectionNotify, &event)) {
            answered = true;
            break;
        }
        pollfd wait{ConnectionNumber(display), POLLIN, 0};
        poll(&wait, 1, 20);
    }
    if (!answered || event.xselection.property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool saved = false;
    if (XGetWindowProperty(display, proxy_, property, 0, 16, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 8) {
        saved = count == 1 && data[0] == 'S';
    }
    if (data) XFree(data);
    return saved;
}

}  // namespace corvessa::platform
