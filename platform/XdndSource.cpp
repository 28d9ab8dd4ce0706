#include "platform/XdndSource.h"

#include <algorithm>

#include <poll.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/XdndWire.h"

namespace corvessa::platform {

std::unique_ptr<XdndSource> XdndSource::open(std::vector<std::string> types, Conversion convert) {
    auto connection = X11Connection::open();
    if (!connection) return nullptr;
    std::unique_ptr<XdndSource> source(new XdndSource());
    source->connection_ = std::move(connection);
    source->types_ = std::move(types);
    source->convert_ = std::move(convert);
    Display* display = source->connection_->get();
    source->root_ = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    source->window_ = XCreateWindow(display, source->root_, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                    CopyFromParent, CWEventMask, &attributes);
    // Every offered type is listed on the window; writing the list also gives the server's time.
    std::vector<long> atoms;
    for (const auto& type : source->types_) atoms.push_back(long(source->atom(type.c_str())));
    XChangeProperty(display, source->window_, source->atom("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), int(atoms.size()));
    XEvent event;
    XWindowEvent(display, source->window_, PropertyChangeMask, &event);
    source->time_ = event.xproperty.time;
    XSetSelectionOwner(display, source->atom("XdndSelection"), source->window_, source->time_);
    XFlush(display);
    source->thread_ = std::thread([raw = source.get()] { raw->run(); });
    return source;
}

XdndSource::~XdndSource() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (heldDirectSave_) {
            serveRequest(*heldDirectSave_, std::string("E"), XA_STRING, 8);
            heldDirectSave_.reset();
        }
        if (!dropped_) leaveLocked();
        stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    if (!connection_->lost()) {
        XDestroyWindow(connection_->get(), window_);
        XFlush(connection_->get());
    }
}

unsigned long XdndSource::atom(const char* name) const { return XInternAtom(connection_->get(), name, False); }

void XdndSource::run() {
    Display* display = connection_->get();
    const int descriptor = ConnectionNumber(display);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_ || connection_->lost()) break;
            while (XPending(display) > 0 && !connection_->lost()) {
                XEvent event;
                XNextEvent(display, &event);
                handleEvent(event);
            }
        }
        pollfd wait{descriptor, POLLIN, 0};
        poll(&wait, 1, 20);
    }
    std::lock_guard<std::mutex> guard(lock_);
    changed_.notify_all();
}

void XdndSource::handleEvent(const XEvent& event) {
    Display* display = connection_->get();
    if (event.type == ClientMessage && event.xclient.format == 32) {
        const auto& message = event.xclient;
        if (Atom(message.message_type) == atom("XdndStatus")) {
            XdndAnswer answer;
            answer.accepted = (message.data.l[1] & 1) != 0;
            if (Atom(message.data.l[4]) != None) {
                if (char* name = XGetAtomName(display, Atom(message.data.l[4]))) {
                    answer.action = name;
                    XFree(name);
                }
            }
            status_ = answer;
            ++statusCount_;
            changed_.notify_all();
        } else if (Atom(message.message_type) == atom("XdndFinished")) {
            XdndAnswer answer;
            // Before version 5 a finished drop says nothing more.
            const int version = current_ ? current_->version : kVersion;
            answer.accepted = version < 5 || (message.data.l[1] & 1) != 0;
            if (version >= 5 && Atom(message.data.l[2]) != None) {
                if (char* name = XGetAtomName(display, Atom(message.data.l[2]))) {
                    answer.action = name;
                    XFree(name);
                }
            }
            finished_ = answer;
            changed_.notify_all();
        }
        return;
    }
    if (event.type != SelectionRequest) return;
    const auto& request = event.xselectionrequest;
    HeldRequest held{request.requestor, request.selection, request.target,
                     request.property != None ? request.property : request.target, request.time};
    if (request.selection != atom("XdndSelection") || request.owner != window_) {
        return serveRequest(held, std::nullopt, None, 8);
    }
    if (request.target == atom("TARGETS")) {
        std::vector<long> atoms{long(atom("TARGETS"))};
        for (const auto& type : types_) atoms.push_back(long(atom(type.c_str())));
        return serveRequest(held, std::string(reinterpret_cast<const char*>(atoms.data()), atoms.size() * sizeof(long)),
                            XA_ATOM, 32);
    }
    if (request.target == atom("XdndDirectSave0")) {
        // The target has written the URI it wants on the source window; the answer waits.
        if (heldDirectSave_) serveRequest(*heldDirectSave_, std::string("E"), XA_STRING, 8);
        auto written = readXdndProperty(display, window_, atom("XdndDirectSave0"));
        directSaveURI_ = written && written->format == 8 ? written->bytes : std::string();
        heldDirectSave_ = held;
        changed_.notify_all();
        return;
    }
    char* name = XGetAtomName(display, request.target);
    std::string type = name ? name : "";
    if (name) XFree(name);
    std::optional<std::string> data;
    if (std::find(types_.begin(), types_.end(), type) != types_.end() && convert_) data = convert_(type);
    serveRequest(held, data, request.target, 8);
}

void XdndSource::serveRequest(const HeldRequest& request, const std::optional<std::string>& data, unsigned long type,
                              int format) {
    Display* display = connection_->get();
    XEvent notify{};
    notify.xselection.type = SelectionNotify;
    notify.xselection.display = display;
    notify.xselection.requestor = request.requestor;
    notify.xselection.selection = request.selection;
    notify.xselection.target = request.target;
    notify.xselection.time = request.time;
    notify.xselection.property = None;
    if (data) {
        const int unit = format == 32 ? int(sizeof(long)) : 1;
        XChangeProperty(display, request.requestor, request.property, type, format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), int(data->size() / unit));
        notify.xselection.property = request.property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &notify);
    XFlush(display);
}

void XdndSource::sendMessage(unsigned long type, long l1, long l2, long l3, long l4) {
    if (!current_) return;
    sendXdndMessage(connection_->get(), current_->messageWindow, current_->window, window_, type, l1, l2, l3, l4);
}

std::optional<XdndTarget> XdndSource::targetForLocked(unsigned long window) {
    if (connection_->lost() || window == None || window == window_) return std::nullopt;
    Display* display = connection_->get();
    Window aware = window;
    // A proxy counts only when it names itself as well.
    if (auto proxy = firstLong(readXdndProperty(display, window, atom("XdndProxy"), XA_WINDOW))) {
        if (firstLong(readXdndProperty(display, *proxy, atom("XdndProxy"), XA_WINDOW)) == proxy) aware = *proxy;
    }
    auto version = firstLong(readXdndProperty(display, aware, atom("XdndAware"), XA_ATOM));
    if (!version || *version < 3) return std::nullopt;
    return XdndTarget{window, aware, int(std::min<unsigned long>(*version, kVersion))};
}

std::optional<XdndTarget> XdndSource::targetFor(unsigned long window) {
    std::lock_guard<std::mutex> guard(lock_);
    return targetForLocked(window);
}

std::optional<XdndTarget> XdndSource::targetAt(int rootX, int rootY) {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_->lost()) return std::nullopt;
    Display* display = connection_->get();
    Window current = root_;
    for (int depth = 0; depth < 16; ++depth) {
        int x = 0, y = 0;
        Window child = None;
        if (!XTranslateCoordinates(display, root_, current, rootX, rootY, &x, &y, &child) || child == None) break;
        current = child;
        if (auto target = targetForLocked(current)) return target;
    }
    return std::nullopt;
}

std::optional<XdndAnswer> XdndSource::moveTo(int rootX, int rootY, std::chrono::milliseconds timeout,
                                              std::optional<XdndTarget> target, const std::string& action) {
    if (!target) target = targetAt(rootX, rootY);
    std::unique_lock<std::mutex> guard(lock_);
    if (connection_->lost()) return std::nullopt;
    if (current_ && (!target || current_->window != target->window)) leaveLocked();
    if (!target) return std::nullopt;
    if (!current_) {
        current_ = target;
        entered_ = false;
        dropped_ = false;
    }
    if (!entered_) {
        long types[3] = {None, None, None};
        for (size_t i = 0; i < std::min<size_t>(3, types_.size()); ++i) types[i] = long(atom(types_[i].c_str()));
        sendMessage(atom("XdndEnter"), (long(current_->version) << 24) | (types_.size() > 3 ? 1 : 0), types[0],
                    types[1], types[2]);
        entered_ = true;
    }
    status_.reset();
    const uint64_t before = statusCount_;
    sendMessage(atom("XdndPosition"), 0, (long(rootX & 0xFFFF) << 16) | long(rootY & 0xFFFF), long(time_),
                long(atom(action.c_str())));
    changed_.wait_for(guard, timeout, [&] { return statusCount_ != before || stopping_ || connection_->lost(); });
    if (statusCount_ == before) return std::nullopt;
    return status_;
}

bool XdndSource::drop() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!current_ || !entered_ || connection_->lost()) return false;
    if (!status_ || !status_->accepted) {
        leaveLocked();
        return false;
    }
    finished_.reset();
    sendMessage(atom("XdndDrop"), 0, long(time_), 0, 0);
    dropped_ = true;
    return true;
}

std::optional<XdndAnswer> XdndSource::waitFinished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return finished_.has_value() || stopping_ || connection_->lost(); });
    if (finished_) {
        current_.reset();
        entered_ = false;
    }
    return finished_;
}

void XdndSource::leave() {
    std::lock_guard<std::mutex> guard(lock_);
    leaveLocked();
}

void XdndSource::leaveLocked() {
    if (current_ && entered_ && !connection_->lost()) sendMessage(atom("XdndLeave"), 0, 0, 0, 0);
    current_.reset();
    entered_ = false;
    status_.reset();
}

void XdndSource::setDirectSaveName(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    if (connection_->lost()) return;
    Display* display = connection_->get();
    XChangeProperty(display, window_, atom("XdndDirectSave0"), atom("text/plain"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
    XFlush(display);
}

std::optional<std::string> XdndSource::waitDirectSaveRequest(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return heldDirectSave_.has_value() || stopping_ || connection_->lost(); });
    if (!heldDirectSave_) return std::nullopt;
    return directSaveURI_;
}

void XdndSource::answerDirectSave(char code) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!heldDirectSave_ || connection_->lost()) return;
    serveRequest(*heldDirectSave_, std::string(1, code), XA_STRING, 8);
    heldDirectSave_.reset();
}

}  // namespace corvessa::platform
