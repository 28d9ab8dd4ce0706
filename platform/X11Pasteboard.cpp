// The CLIPBOARD selection of the X server as the general pasteboard. One connection, one hidden
// window and one thread own all X work: callers hand a task to the thread and wait for it. The
// thread also serves the text this process offers (INCR for large text) and counts owner
// changes from XFixes, so the change count costs callers no round trip.
//
// A conversion waits at most one second for each answer of the owner. An owner that lets that
// pass has its content judged unreadable for the rest of its ownership: every later reading at
// the same change count answers at once, so a hung owner costs one wait, not one per poll.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/DispatchQueue.h"
#include "platform/DragPasteboard.h"
#include "platform/Pasteboard.h"
#include "platform/PasteboardText.h"
#include "platform/X11Errors.h"

namespace corvessa::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerWait = std::chrono::seconds(1);
// How long a drag's owner is left alone after it refused us from inside a target, or left a
// request unanswered (which held this thread for kAnswerWait).
constexpr auto kRefusedDragPause = std::chrono::milliseconds(500);
constexpr auto kUnansweredDragPause = std::chrono::seconds(2);
// An INCR transfer to a requestor that stopped deleting its property is dropped after this.
constexpr auto kServeIdleLimit = std::chrono::seconds(5);
constexpr size_t kPropertySlots = 8;

enum class ConversionStatus { ok, refused, unanswered, tooLong };

struct Conversion {
    ConversionStatus status = ConversionStatus::refused;
    Atom type = None;
    int format = 0;
    std::string data;
};

class X11Pasteboard final : public Pasteboard {
public:
    // selection: "CLIPBOARD" for the general pasteboard, "XdndSelection" for the drag one.
    static std::shared_ptr<X11Pasteboard> open(const char* selection = "CLIPBOARD");
    ~X11Pasteboard() override;

    int64_t changeCount() override { return changeCount_.load(); }
    bool lost() const { return connection_->lost(); }
    PasteboardRead<std::vector<std::string>> types() override;
    PasteboardRead<std::vector<std::string>> filePaths() override;
    PasteboardRead<std::string> string() override;
    void clearContents() override;
    bool setString(const std::string& text) override;
    bool writeFilePaths(const std::vector<std::string>& paths) override;
    // The paths of "text/uri-list" asked for directly: a drag's source need not answer TARGETS.
    // A source that refuses is asked once more from inside the XDND target under the pointer.
    std::vector<std::string> uriListPaths();

private:
    bool takeOwnership();
    bool owning() const { return ownText_ || ownFiles_; }
    X11Pasteboard() = default;

    template <typename Result>
    Result perform(std::function<Result()> task, Result fallback);
    void run();
    void runTasks();
    void handleEvent(XEvent& event);
    // Handles every event until one matches; none when the deadline passes or the link is lost.
    std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline);

    // Thread-only readings.
    PasteboardRead<std::vector<std::string>> typesOnThread();
    // `requestor`: the window the owner answers to; this pasteboard's own one unless given.
    Conversion convert(Atom target, size_t limit, ::Window requestor = None);
    bool readProperty(::Window from, Atom property, size_t limit, Conversion& into, bool& tooLong);
    // Asks from an unmapped window of ours made inside `under`, the XDND target under the pointer
    // (for the drag's selection: Qt serves a request with CurrentTime only from its current target).
    Conversion convertInsideDropTarget(::Window under, Atom target, size_t limit);
    // None unless a button is held (no drag is under way without one).
    ::Window dropTargetUnderPointer();
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }
    std::string atomName(Atom atom);
    bool hasType(const std::vector<std::string>& types, const char* name) const;
    // The paths one a line, as file managers offer a copied set as text.
    static std::string pathLines(const std::vector<std::string>& paths);
    std::optional<Time> serverTime();

    // Thread-only serving.
    void serve(const XSelectionRequestEvent& request);
    Atom serveTarget(const XSelectionRequestEvent& request, Atom property);
    void continueTransfers(const XPropertyEvent& event);
    void dropIdleTransfers();

    std::unique_ptr<X11Connection> connection_;
    Display* display_ = nullptr;
    ::Window window_ = 0;
    int fixesEventBase_ = 0;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<int64_t> changeCount_{1};

    std::mutex tasksLock_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;

    // Thread only from here on.
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, plainUTF8_ = None, incr_ = None,
         uriList_ = None, gnomeFiles_ = None, mateFiles_ = None, timeProbe_ = None;
    Atom properties_[kPropertySlots] = {};
    size_t nextProperty_ = 0;
    std::unordered_map<Atom, std::string> atomNames_;
    std::optional<int64_t> typesCount_;
    std::vector<std::string> typesCache_;
    std::optional<int64_t> unansweredCount_;
    // What the drag's owner answered from inside a target, once per ownership. A drag's owner
    // that left a request unanswered, or refused us from inside a target, is asked again only
    // after a pause, not on every poll (each unanswered try waits out its time limit, each try
    // from inside costs a window of ours), and not never: a toolkit whose drag has only just
    // begun refuses, or keeps still, until it has sent its first XDND message.
    struct DragPause {
        int64_t count = 0;
        ::Window target = None;
        Clock::time_point until;
        bool holds(int64_t current, ::Window at = None) const {
            return count == current && target == at && Clock::now() < until;
        }
    };
    std::optional<int64_t> insideCount_;
    std::vector<std::string> insidePaths_;
    DragPause dragUnanswered_, insideRefused_;
    std::optional<std::string> ownText_;
    std::optional<std::vector<std::string>> ownFiles_;
    Time ownTime_ = CurrentTime;
    size_t serveThreshold_ = 262144;
    size_t serveChunk_ = 65536;

    struct Transfer {
        ::Window requestor = 0;
        Atom property = None;
        Atom type = None;
        std::string data;
        size_t offset = 0;
        bool finished = false;
        Clock::time_point lastActivity;
    };
    std::deque<Transfer> transfers_;
};

std::shared_ptr<X11Pasteboard> X11Pasteboard::open(const char* selection) {
    auto connection = X11Connection::open();
    if (!connection) return nullptr;
    Display* display = connection->get();
    int errorBase = 0, eventBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return nullptr;
    std::shared_ptr<X11Pasteboard> pasteboard(new X11Pasteboard());
    pasteboard->connection_ = std::move(connection);
    pasteboard->display_ = display;
    pasteboard->fixesEventBase_ = eventBase;
    pasteboard->clipboard_ = XInternAtom(display, selection, False);
    pasteboard->targets_ = XInternAtom(display, "TARGETS", False);
    pasteboard->timestamp_ = XInternAtom(display, "TIMESTAMP", False);
    pasteboard->utf8_ = XInternAtom(display, "UTF8_STRING", False);
    pasteboard->plainUTF8_ = XInternAtom(display, "text/plain;charset=utf-8", False);
    pasteboard->incr_ = XInternAtom(display, "INCR", False);
    pasteboard->uriList_ = XInternAtom(display, "text/uri-list", False);
    pasteboard->gnomeFiles_ = XInternAtom(display, "x-special/gnome-copied-files", False);
    pasteboard->mateFiles_ = XInternAtom(display, "x-special/mate-copied-files", False);
    pasteboard->timeProbe_ = XInternAtom(display, "CORVESSA_TIME", False);
    for (size_t i = 0; i < kPropertySlots; ++i) {
        std::string name = "CORVESSA_SELECTION_" + std::to_string(i);
        pasteboard->properties_[i] = XInternAtom(display, name.c_str(), False);
    }
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    pasteboard->window_ = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                                        InputOnly, CopyFromParent, CWEventMask, &attributes);
    XFixesSelectSelectionInput(display, pasteboard->window_, pasteboard->clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    long maximum = XExtendedMaxRequestSize(display);
    if (maximum == 0) maximum = XMaxRequestSize(display);
    size_t requestBytes = size_t(maximum) * 4;
    pasteboard->serveThreshold_ = std::min<size_t>(262144, requestBytes > 4096 ? requestBytes - 1024 : 3072);
    pasteboard->serveChunk_ = std::min<size_t>(65536, pasteboard->serveThreshold_);
    XFlush(display);
    pasteboard->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pasteboard->wakeFd_ < 0) return nullptr;
    pasteboard->thread_ = std::thread([raw = pasteboard.get()] { raw->run(); });
    return pasteboard;
}

X11Pasteboard::~X11Pasteboard() {
    {
        std::lock_guard<std::mutex> guard(tasksLock_);
        stopping_ = true;
    }
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)::write(wakeFd_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    if (display_ && !connection_->lost()) {
        XDestroyWindow(display_, window_);
        XFlush(display_);
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

template <typename Result>
Result X11Pasteboard::perform(std::function<Result()> task, Result fallback) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    {
        std::lock_guard<std::mutex> guard(tasksLock_);
        if (stopping_ || connection_->lost()) return fallback;
        tasks_.push_back([promise, task = std::move(task), fallback, this] {
            promise->set_value(connection_->lost() ? fallback : task());
        });
    }
    uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof(one));
    return future.get();
}

void X11Pasteboard::run() {
    setCurrentThreadName("com.corvessa.pasteboard");
    int fd = ConnectionNumber(display_);
    while (true) {
        {
            std::lock_guard<std::mutex> guard(tasksLock_);
            if (stopping_) break;
        }
        while (!connection_->lost() && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handleEvent(event);
        }
        runTasks();
        dropIdleTransfers();
        if (connection_->lost()) {
            // Nothing more can be served or read; tasks still get their fallback answers.
            pollfd wake{wakeFd_, POLLIN, 0};
            ::poll(&wake, 1, -1);
            uint64_t value;
            (void)::read(wakeFd_, &value, sizeof(value));
            continue;
        }
        XFlush(display_);
        if (XPending(display_) > 0) continue;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        ::poll(fds, 2, transfers_.empty() ? -1 : 1000);
        if (fds[1].revents & POLLIN) {
            uint64_t value;
            (void)::read(wakeFd_, &value, sizeof(value));
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) XPending(display_);  // lets Xlib notice the loss
    }
    // Tasks queued while stopping still get an answer, so no caller waits for ever.
    runTasks();
}

void X11Pasteboard::runTasks() {
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> guard(tasksLock_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void X11Pasteboard::handleEvent(XEvent& event) {
    if (event.type == fixesEventBase_ + XFixesSelectionNotify) {
        auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
        // This process's own writes were counted when they cleared the pasteboard.
        if (notify.selection == clipboard_ && notify.owner != window_) {
            changeCount_.fetch_add(1);
            typesCount_.reset();
        }
        return;
    }
    switch (event.type) {
        case SelectionClear:
            if (event.xselectionclear.selection == clipboard_ && event.xselectionclear.window == window_) {
                ownText_.reset();
                ownFiles_.reset();
            }
            return;
        case SelectionRequest:
            return serve(event.xselectionrequest);
        case PropertyNotify:
            if (event.xproperty.window != window_) continueTransfers(event.xproperty);
            return;
        case SelectionNotify:
            // An answer to a request given up on: the owner was busy, not silent, so it is asked
            // again at the next poll instead of never while it keeps the clipboard (a copy made
            // while its program was busy for a second never crossed).
            if (event.xselection.selection == clipboard_ && event.xselection.requestor == window_) {
                unansweredCount_.reset();
            }
            return;
        default:
            return;
    }
}

std::optional<XEvent> X11Pasteboard::waitFor(const std::function<bool(const XEvent&)>& match,
                                             Clock::time_point deadline) {
    int fd = ConnectionNumber(display_);
    while (!connection_->lost()) {
        XFlush(display_);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (match(event)) return event;
            handleEvent(event);
        }
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, wait) > 0 && (descriptor.revents & (POLLERR | POLLHUP))) XPending(display_);
    }
    return std::nullopt;
}

std::optional<Time> X11Pasteboard::serverTime() {
    XChangeProperty(display_, window_, timeProbe_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    auto event = waitFor(
        [this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == timeProbe_;
        },
        Clock::now() + kAnswerWait);
    if (!event) return std::nullopt;
    return event->xproperty.time;
}

bool X11Pasteboard::readProperty(::Window from, Atom property, size_t limit, Conversion& into, bool& tooLong) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Long units: enough for limit bytes and a little over, so "longer than allowed" shows.
    long length = long(limit / 4 + 2);
    x11LastError() = 0;
    if (XGetWindowProperty(display_, from, property, 0, length, True, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success ||
        x11LastError() != 0) {
        if (data) XFree(data);
        return false;
    }
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    size_t bytes = size_t(items) * unit;
    if (after > 0 || into.data.size() + bytes > limit) {
        tooLong = true;
        XDeleteProperty(display_, from, property);
    } else if (data) {
        into.data.append(reinterpret_cast<const char*>(data), bytes);
    }
    into.type = type;
    into.format = format;
    if (data) XFree(data);
    return true;
}

Conversion X11Pasteboard::convert(Atom target, size_t limit, ::Window requestor) {
    Conversion result;
    if (requestor == None) requestor = window_;
    Atom property = properties_[nextProperty_++ % kPropertySlots];
    XDeleteProperty(display_, requestor, property);
    XConvertSelection(display_, clipboard_, target, property, requestor, CurrentTime);
    auto notified = waitFor(
        [&](const XEvent& e) {
            // Qt names no target when it refuses.
            return e.type == SelectionNotify && e.xselection.requestor == requestor &&
                   e.xselection.selection == clipboard_ &&
                   (e.xselection.target == target || e.xselection.target == None) &&
                   (e.xselection.property == None || e.xselection.property == property);
        },
        Clock::now() + kAnswerWait);
    if (!notified) {
        result.status = ConversionStatus::unanswered;
        return result;
    }
    if (notified->xselection.property == None) return result;
    bool tooLong = false;
    if (!readProperty(requestor, property, limit, result, tooLong)) return result;
    if (tooLong) {
        result.status = ConversionStatus::tooLong;
        return result;
    }
    if (result.type != incr_) {
        result.status = ConversionStatus::ok;
        return result;
    }
    // INCR: the owner writes one piece after each deletion, and an empty piece at the end.
    result.data.clear();
    while (true) {
        auto piece = waitFor(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == property &&
                       e.xproperty.state == PropertyNewValue;
            },
            Clock::now() + kAnswerWait);
        if (!piece) {
            result.status = ConversionStatus::unanswered;
            return result;
        }
        size_t before = result.data.size();
        if (!readProperty(requestor, property, limit, result, tooLong)) return Conversion{};
        if (tooLong) {
            result.status = ConversionStatus::tooLong;
            return result;
        }
        if (result.data.size() == before) break;
    }
    result.status = ConversionStatus::ok;
    return result;
}

std::string X11Pasteboard::atomName(Atom value) {
    auto known = atomNames_.find(value);
    if (known != atomNames_.end()) return known->second;
    x11LastError() = 0;
    char* name = XGetAtomName(display_, value);
    std::string text = name && x11LastError() == 0 ? name : "";
    if (name) XFree(name);
    if (atomNames_.size() > 4096) atomNames_.clear();
    atomNames_.emplace(value, text);
    return text;
}

std::string X11Pasteboard::pathLines(const std::vector<std::string>& paths) {
    std::string lines;
    for (const auto& path : paths) {
        if (!lines.empty()) lines.push_back('\n');
        lines += path;
    }
    return lines;
}

bool X11Pasteboard::hasType(const std::vector<std::string>& types, const char* name) const {
    for (const auto& type : types) {
        if (type == name) return true;
    }
    return false;
}

PasteboardRead<std::vector<std::string>> X11Pasteboard::typesOnThread() {
    int64_t count = changeCount_.load();
    if (unansweredCount_ == count) return {PasteboardReadStatus::unanswered, {}};
    if (ownFiles_) {
        return {PasteboardReadStatus::value,
                {"TARGETS", "TIMESTAMP", "text/uri-list", "x-special/gnome-copied-files", "x-special/mate-copied-files",
                 "UTF8_STRING", "text/plain;charset=utf-8"}};
    }
    if (ownText_) {
        std::vector<std::string> own = {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8"};
        if (latin1FromText(*ownText_)) own.push_back("STRING");
        return {PasteboardReadStatus::value, own};
    }
    if (typesCount_ == count) return {PasteboardReadStatus::value, typesCache_};
    Conversion conversion = convert(targets_, 65536);
    if (conversion.status == ConversionStatus::unanswered) {
        unansweredCount_ = count;
        return {PasteboardReadStatus::unanswered, {}};
    }
    std::vector<std::string> names;
    // An owner that answers anything but a list of atoms offers nothing this side can read.
    if (conversion.status == ConversionStatus::ok && conversion.format == 32 &&
        (conversion.type == XA_ATOM || conversion.type == targets_)) {
        size_t atoms = conversion.data.size() / sizeof(long);
        for (size_t i = 0; i < atoms; ++i) {
            long value;
            std::memcpy(&value, conversion.data.data() + i * sizeof(long), sizeof(long));
            if (value == 0) continue;
            std::string name = atomName(Atom(value));
            if (!name.empty()) names.push_back(std::move(name));
        }
    }
    if (changeCount_.load() == count) {
        typesCount_ = count;
        typesCache_ = names;
    }
    return {PasteboardReadStatus::value, std::move(names)};
}

PasteboardRead<std::vector<std::string>> X11Pasteboard::types() {
    return perform<PasteboardRead<std::vector<std::string>>>([this] { return typesOnThread(); },
                                                              {PasteboardReadStatus::none, {}});
}

PasteboardRead<std::vector<std::string>> X11Pasteboard::filePaths() {
    return perform<PasteboardRead<std::vector<std::string>>>(
        [this]() -> PasteboardRead<std::vector<std::string>> {
            if (ownFiles_) return {PasteboardReadStatus::value, *ownFiles_};
            if (ownText_) return {};
            auto types = typesOnThread();
            if (types.status != PasteboardReadStatus::value) return {types.status, {}};
            bool gnome = false;
            Atom target = None;
            if (hasType(types.value, "text/uri-list")) {
                target = uriList_;
            } else if (hasType(types.value, "x-special/gnome-copied-files")) {
                target = gnomeFiles_;
                gnome = true;
            } else if (hasType(types.value, "x-special/mate-copied-files")) {
                // MATE's file manager offers only its own name for the GNOME list.
                target = mateFiles_;
                gnome = true;
            }
            if (target == None) return {};
            int64_t count = changeCount_.load();
            Conversion conversion = convert(target, maximumTextBytes);
            if (conversion.status == ConversionStatus::unanswered) {
                unansweredCount_ = count;
                return {PasteboardReadStatus::unanswered, {}};
            }
            if (conversion.status != ConversionStatus::ok || conversion.format != 8) return {};
            auto paths = pathsFromURIList(conversion.data, gnome);
            if (paths.empty()) return {};
            return {PasteboardReadStatus::value, std::move(paths)};
        },
        {PasteboardReadStatus::none, {}});
}

PasteboardRead<std::string> X11Pasteboard::string() {
    return perform<PasteboardRead<std::string>>(
        [this]() -> PasteboardRead<std::string> {
            if (ownText_) return {PasteboardReadStatus::value, *ownText_};
            if (ownFiles_) return {};
            auto types = typesOnThread();
            if (types.status != PasteboardReadStatus::value) return {types.status, {}};
            Atom target = None;
            bool latin1 = false;
            if (hasType(types.value, "UTF8_STRING")) {
                target = utf8_;
            } else if (hasType(types.value, "text/plain;charset=utf-8")) {
                target = plainUTF8_;
            } else if (hasType(types.value, "STRING")) {
                target = XA_STRING;
                latin1 = true;
            }
            if (target == None) return {};
            int64_t count = changeCount_.load();
            // One byte over for a trailing NUL some owners add.
            Conversion conversion = convert(target, maximumTextBytes + 1);
            switch (conversion.status) {
                case ConversionStatus::unanswered:
                    unansweredCount_ = count;
                    return {PasteboardReadStatus::unanswered, {}};
                case ConversionStatus::tooLong:
                    return {PasteboardReadStatus::tooLong, {}};
                case ConversionStatus::refused:
                    return {};
                case ConversionStatus::ok:
                    break;
            }
            if (conversion.format != 8) return {};
            std::optional<std::string> text;
            if (latin1) {
                text = textFromLatin1Selection(conversion.data);
            } else {
                text = textFromUTF8Selection(conversion.data);
            }
            if (!text) return {};
            if (text->size() > maximumTextBytes) return {PasteboardReadStatus::tooLong, {}};
            return {PasteboardReadStatus::value, std::move(*text)};
        },
        {PasteboardReadStatus::none, {}});
}

void X11Pasteboard::clearContents() {
    perform<bool>(
        [this] {
            ownText_.reset();
            ownFiles_.reset();
            changeCount_.fetch_add(1);
            typesCount_.reset();
            return true;
        },
        false);
}

std::vector<std::string> X11Pasteboard::uriListPaths() {
    return perform<std::vector<std::string>>(
        [this]() -> std::vector<std::string> {
            if (ownFiles_ || ownText_) return {};
            int64_t count = changeCount_.load();
            if (dragUnanswered_.holds(count)) return {};
            auto pauseIfUnanswered = [&](const Conversion& conversion) {
                if (conversion.status == ConversionStatus::unanswered)
                    dragUnanswered_ = {count, None, Clock::now() + kUnansweredDragPause};
            };
            Conversion conversion = convert(uriList_, maximumTextBytes);
            pauseIfUnanswered(conversion);
            if (conversion.status == ConversionStatus::refused) {
                if (insideCount_ == count) return insidePaths_;
                ::Window under = dropTargetUnderPointer();
                if (under == None || insideRefused_.holds(count, under)) return {};
                conversion = convertInsideDropTarget(under, uriList_, maximumTextBytes);
                pauseIfUnanswered(conversion);
                if (conversion.status != ConversionStatus::ok || conversion.format != 8) {
                    insideRefused_ = {count, under, Clock::now() + kRefusedDragPause};
                    return {};
                }
                insideCount_ = count;
                insidePaths_ = pathsFromURIList(conversion.data, false);
                return insidePaths_;
            }
            if (conversion.status != ConversionStatus::ok || conversion.format != 8) return {};
            return pathsFromURIList(conversion.data, false);
        },
        {});
}

::Window X11Pasteboard::dropTargetUnderPointer() {
    const ::Window root = DefaultRootWindow(display_);
    const Atom aware = atom("XdndAware");
    ::Window rootReturn = None, current = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root, &rootReturn, &current, &rootX, &rootY, &x, &y, &mask)) return None;
    if ((mask & (Button1Mask | Button2Mask | Button3Mask)) == 0) return None;
    // As a drag source looks for its target: the outermost XdndAware window on the way down.
    for (int depth = 0; current != None && depth < 32; ++depth) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        x11LastError() = 0;
        int read = XGetWindowProperty(display_, current, aware, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                      &after, &data);
        if (data) XFree(data);
        if (read != Success || x11LastError() != 0) return None;
        if (type != None) return current;
        ::Window child = None;
        if (!XTranslateCoordinates(display_, root, current, rootX, rootY, &x, &y, &child) || x11LastError() != 0) {
            return None;
        }
        current = child;
    }
    return None;
}

Conversion X11Pasteboard::convertInsideDropTarget(::Window under, Atom target, size_t limit) {
    if (XGetSelectionOwner(display_, clipboard_) == None) return {};
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    x11LastError() = 0;
    // Unmapped and input-only: nothing of it shows or takes input in the other program's window.
    ::Window inside = XCreateWindow(display_, under, 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                    CWEventMask, &attributes);
    XSync(display_, False);
    if (inside == None || x11LastError() != 0) return {};
    Conversion result = convert(target, limit, inside);
    // The target may have gone meanwhile, and our window with it.
    x11LastError() = 0;
    XDestroyWindow(display_, inside);
    XSync(display_, False);
    return result;
}

bool X11Pasteboard::takeOwnership() {
    auto time = serverTime();
    if (!time) return false;
    XSetSelectionOwner(display_, clipboard_, window_, *time);
    if (XGetSelectionOwner(display_, clipboard_) != window_) return false;
    ownTime_ = *time;
    return true;
}

bool X11Pasteboard::setString(const std::string& text) {
    return perform<bool>(
        [this, text] {
            if (!takeOwnership()) return false;
            ownFiles_.reset();
            ownText_ = text;
            return true;
        },
        false);
}

bool X11Pasteboard::writeFilePaths(const std::vector<std::string>& paths) {
    return perform<bool>(
        [this, paths] {
            if (paths.empty() || !takeOwnership()) return false;
            ownText_.reset();
            ownFiles_ = paths;
            return true;
        },
        false);
}

// --- serving ---------------------------------------------------------------------------------

void X11Pasteboard::serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    bool current = request.time == CurrentTime || request.time >= ownTime_;
    if (request.selection == clipboard_ && request.owner == window_ && owning() && current) {
        // Clients older than the convention name no property: the target is used instead.
        Atom property = request.property != None ? request.property : request.target;
        reply.property = serveTarget(request, property);
    }
    x11LastError() = 0;
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

Atom X11Pasteboard::serveTarget(const XSelectionRequestEvent& request, Atom property) {
    std::optional<std::string> latin1 = ownText_ ? latin1FromText(*ownText_) : std::nullopt;
    if (request.target == targets_) {
        std::vector<long> list = {long(targets_), long(timestamp_)};
        if (ownFiles_) {
            list.push_back(long(uriList_));
            list.push_back(long(gnomeFiles_));
            list.push_back(long(mateFiles_));
        }
        // A file list is also text (its paths), for a paste into an editor or a terminal.
        list.push_back(long(utf8_));
        list.push_back(long(plainUTF8_));
        if (latin1) list.push_back(long(XA_STRING));
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
        return property;
    }
    if (request.target == timestamp_) {
        long value = long(ownTime_);
        XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        return property;
    }
    std::string data;
    Atom type = request.target;
    if (ownFiles_ && (request.target == uriList_ || request.target == gnomeFiles_ || request.target == mateFiles_)) {
        data = uriListFromPaths(*ownFiles_, request.target != uriList_);
    } else if (ownFiles_ && (request.target == utf8_ || request.target == plainUTF8_)) {
        data = pathLines(*ownFiles_);
    } else if (ownText_ && (request.target == utf8_ || request.target == plainUTF8_)) {
        data = *ownText_;
    } else if (request.target == XA_STRING && latin1) {
        data = std::move(*latin1);
    } else {
        return None;
    }
    if (data.size() <= serveThreshold_) {
        XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        return property;
    }
    // Too large for one request: the requestor takes it piece by piece, deleting each.
    XSelectInput(display_, request.requestor, PropertyChangeMask);
    long size = long(data.size());
    XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    Transfer transfer;
    transfer.requestor = request.requestor;
    transfer.property = property;
    transfer.type = type;
    transfer.data = std::move(data);
    transfer.lastActivity = Clock::now();
    transfers_.push_back(std::move(transfer));
    return property;
}

void X11Pasteboard::continueTransfers(const XPropertyEvent& event) {
    if (event.state != PropertyDelete) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != event.window || it->property != event.atom) continue;
        size_t piece = std::min(serveChunk_, it->data.size() - it->offset);
        x11LastError() = 0;
        XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), int(piece));
        it->offset += piece;
        it->lastActivity = Clock::now();
        if (piece == 0) {
            XSelectInput(display_, it->requestor, NoEventMask);
            transfers_.erase(it);
        }
        return;
    }
}

void X11Pasteboard::dropIdleTransfers() {
    auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (now - it->lastActivity > kServeIdleLimit) {
            x11LastError() = 0;
            XSelectInput(display_, it->requestor, NoEventMask);
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
}

// The pasteboard across X server restarts: once the connection is lost, the next use (at most
// once a second) opens a new one. The change count carries on above everything counted before,
// so the content found on the returned server counts as a new copy.
class ReopeningPasteboard final : public Pasteboard {
public:
    explicit ReopeningPasteboard(std::shared_ptr<X11Pasteboard> first) : current_(std::move(first)) {}

    int64_t changeCount() override {
        auto current = connection();
        std::lock_guard<std::mutex> guard(lock_);
        if (current) last_ = std::max(last_, base_ + current->changeCount());
        return last_;
    }
    PasteboardRead<std::vector<std::string>> types() override {
        auto current = connection();
        return current ? current->types() : PasteboardRead<std::vector<std::string>>{};
    }
    PasteboardRead<std::vector<std::string>> filePaths() override {
        auto current = connection();
        return current ? current->filePaths() : PasteboardRead<std::vector<std::string>>{};
    }
    PasteboardRead<std::string> string() override {
        auto current = connection();
        return current ? current->string() : PasteboardRead<std::string>{};
    }
    void clearContents() override {
        auto current = connection();
        if (current) current->clearContents();
    }
    bool setString(const std::string& text) override {
        auto current = connection();
        return current && current->setString(text);
    }
    bool writeFilePaths(const std::vector<std::string>& paths) override {
        auto current = connection();
        return current && current->writeFilePaths(paths);
    }

private:
    std::shared_ptr<X11Pasteboard> connection() {
        std::lock_guard<std::mutex> guard(lock_);
        if (current_ && !current_->lost()) return current_;
        auto now = Clock::now();
        if (now - lastAttempt_ < std::chrono::seconds(1)) return nullptr;
        lastAttempt_ = now;
        if (current_) last_ = std::max(last_, base_ + current_->changeCount());
        current_ = X11Pasteboard::open();
        if (current_) base_ = last_ + 1 - current_->changeCount();
        return current_;
    }

    std::mutex lock_;
    std::shared_ptr<X11Pasteboard> current_;
    int64_t base_ = 0;
    int64_t last_ = 1;
    Clock::time_point lastAttempt_{};
};

// A pasteboard without a display: nothing on offer, writes refused.
class AbsentPasteboard final : public Pasteboard {
public:
    int64_t changeCount() override { return 1; }
    PasteboardRead<std::vector<std::string>> types() override { return {}; }
    PasteboardRead<std::vector<std::string>> filePaths() override { return {}; }
    PasteboardRead<std::string> string() override { return {}; }
    void clearContents() override {}
    bool setString(const std::string&) override { return false; }
    bool writeFilePaths(const std::vector<std::string>&) override { return false; }
};

std::mutex generalLock;
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<Pasteboard>* general = nullptr;

}  // namespace

std::shared_ptr<Pasteboard> makeX11Pasteboard() {
    auto first = X11Pasteboard::open();
    if (!first) return nullptr;
    return std::make_shared<ReopeningPasteboard>(std::move(first));
}

namespace {

class X11DragPasteboard final : public DragPasteboard {
public:
    explicit X11DragPasteboard(std::shared_ptr<X11Pasteboard> selection) : selection_(std::move(selection)) {}
    DragPasteboardReading read() override {
        DragPasteboardReading reading;
        reading.changeCount = selection_->changeCount();
        reading.paths = selection_->uriListPaths();
        return reading;
    }
    int64_t changeCount() override { return selection_->changeCount(); }

private:
    std::shared_ptr<X11Pasteboard> selection_;
};

}  // namespace

std::shared_ptr<DragPasteboard> makeX11DragPasteboard() {
    auto selection = X11Pasteboard::open("XdndSelection");
    if (!selection) return nullptr;
    return std::make_shared<X11DragPasteboard>(std::move(selection));
}

std::shared_ptr<Pasteboard> generalPasteboard() {
    std::lock_guard<std::mutex> guard(generalLock);
    if (!general) {
        std::shared_ptr<Pasteboard> made = makeX11Pasteboard();
        if (!made) made = std::make_shared<AbsentPasteboard>();
        general = new std::shared_ptr<Pasteboard>(std::move(made));
    }
    return *general;
}

void setGeneralPasteboard(std::shared_ptr<Pasteboard> pasteboard) {
    std::lock_guard<std::mutex> guard(generalLock);
    if (!general) {
        general = new std::shared_ptr<Pasteboard>(std::move(pasteboard));
    } else {
        *general = std::move(pasteboard);
    }
}

}  // namespace corvessa::platform
