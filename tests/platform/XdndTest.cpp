// Both sides of XDND on a private Xvfb: a source engine dragging onto a window whose drops are
// proxied to our own target (as the session window's are), and the XDS exchange from the
// source's side against a window that answers with a folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/DragPasteboard.h"
#include "platform/X11DropElementProvider.h"
#include "platform/XdndDropTarget.h"
#include "platform/XdndSource.h"
#include "support/ChildProcess.h"
#include "support/XvfbServer.h"

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;

// A mapped window of a connection of its own, as a toolkit would hold it.
struct PlainWindow {
    Display* display = nullptr;
    Window window = None;
    PlainWindow(int x, int y, int width, int height) {
        display = XOpenDisplay(nullptr);
        if (!display) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window = XCreateWindow(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~PlainWindow() {
        if (display) XCloseDisplay(display);
    }
};

struct Drops {
    std::mutex lock;
    std::vector<std::string> paths;
    int x = -1, y = -1;
    int performed = 0;

    // The drop target's perform handler: notes the drop here and takes it.
    auto taker() {
        return [this](const std::vector<std::string>& dropped, int atX, int atY) {
            std::lock_guard<std::mutex> guard(lock);
            paths = dropped;
            x = atX;
            y = atY;
            ++performed;
            return true;
        };
    }
};

struct Case {
    const char* name;
    std::vector<std::string> types;
    std::string uriList;
    int rootX, rootY;
    bool accepted;
    std::vector<std::string> paths;
    int x, y;
};

TEST(Xdnd, DropsOnAProxiedWindowCarryLocalFilesOnly) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    PlainWindow window(100, 50, 400, 300);
    ASSERT_TRUE(window.display);
    Drops drops;
    // Only the left half of the window takes drops.
    auto target = XdndDropTarget::install(
        window.window, [](const std::vector<std::string>&, int x, int) { return x < 200; },
        drops.taker());
    ASSERT_TRUE(target);
    const Case cases[] = {
        {"local files", {"text/uri-list", "text/plain"}, "file:///tmp/a%20b.txt\r\nfile://localhost/tmp/c\r\n", 150, 80,
         true, {"/tmp/a b.txt", "/tmp/c"}, 50, 30},
        {"more than three types", {"a/x", "b/y", "c/z", "text/uri-list"}, "# comment\r\nfile:///srv/d\r\n", 299, 349,
         true, {"/srv/d"}, 199, 299},
        {"plain URIs only", {"text/uri-list"}, "https://example.com/a\r\nfile://elsewhere/tmp/b\r\n", 150, 80, false,
         {}, 0, 0},
        {"no file list offered", {"text/plain"}, "file:///tmp/a\r\n", 150, 80, false, {}, 0, 0},
        {"off the part that takes drops", {"text/uri-list"}, "file:///tmp/a\r\n", 300, 80, false, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drops.performed = 0;
        auto source = XdndSource::open(c.types, [&](const std::string& type) -> std::optional<std::string> {
            if (type == "text/uri-list" || type == "text/plain") return c.uriList;
            return std::nullopt;
        });
        ASSERT_TRUE(source);
        auto found = source->targetAt(c.rootX, c.rootY);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->window, window.window);
        EXPECT_EQ(found->messageWindow, target->proxyWindow());
        EXPECT_EQ(found->version, 5);
        auto status = source->moveTo(c.rootX, c.rootY, 10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->accepted, c.accepted);
        EXPECT_EQ(status->action, c.accepted ? "XdndActionCopy" : "");
        EXPECT_EQ(source->drop(), c.accepted);
        if (!c.accepted) continue;
        auto finished = source->waitFinished(10s);
        ASSERT_TRUE(finished);
        EXPECT_TRUE(finished->accepted);
        EXPECT_EQ(finished->action, "XdndActionCopy");
        std::lock_guard<std::mutex> guard(drops.lock);
        EXPECT_EQ(drops.performed, 1);
        EXPECT_EQ(drops.paths, c.paths);
        EXPECT_EQ(drops.x, c.x);
        EXPECT_EQ(drops.y, c.y);
    }
    // A drag held over the window and then taken away drops nothing.
    {
        drops.performed = 0;
        auto held = XdndSource::open({"text/uri-list"}, [](const std::string&) -> std::optional<std::string> {
            return "file:///tmp/held\r\n";
        });
        auto status = held->moveTo(150, 80, 10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->accepted);
        held->leave();
        EXPECT_FALSE(held->drop());
        EXPECT_FALSE(held->waitFinished(300ms));
        std::lock_guard<std::mutex> guard(drops.lock);
        EXPECT_EQ(drops.performed, 0);
    }
    // Gone with the target: the window names no proxy any more, and no source finds it.
    target.reset();
    auto source = XdndSource::open({"text/uri-list"}, {});
    EXPECT_FALSE(source->targetAt(150, 80));
}

// A drop whose outcome its taker learns only later: the source hears XdndFinished only then, and
// "done" only when the taker says so; a taker that lets the drop go unanswered, or a target that
// goes first, finishes it not done.
TEST(Xdnd, ADropTakenForLaterIsFinishedAsItsTakerSays) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    PlainWindow window(100, 50, 400, 300);
    ASSERT_TRUE(window.display);
    struct Later {
        const char* name;
        std::function<void(XdndDropTarget::Finish&, std::unique_ptr<XdndDropTarget>&)> settle;
        bool done;
    };
    const Later cases[] = {
        {"done", [](auto& finish, auto&) { finish(true); }, true},
        {"not done", [](auto& finish, auto&) { finish(false); }, false},
        {"said twice", [](auto& finish, auto&) { finish(false), finish(true); }, false},
        {"let go unanswered", [](auto& finish, auto&) { finish = nullptr; }, false},
        {"target gone first", [](auto&, auto& target) { target.reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        XdndDropTarget::Finish held;
        auto target = XdndDropTarget::install(
            window.window, [](const std::vector<std::string>&, int, int) { return true; },
            [&](const std::vector<std::string>&, int, int, XdndDropTarget::Finish finish) {
                std::lock_guard<std::mutex> guard(lock);
                held = std::move(finish);
                return true;
            });
        ASSERT_TRUE(target);
        auto source = XdndSource::open({"text/uri-list"}, [](const std::string&) -> std::optional<std::string> {
            return "file:///tmp/later\r\n";
        });
        ASSERT_TRUE(source);
        auto status = source->moveTo(150, 80, 10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->accepted);
        EXPECT_TRUE(source->drop());
        EXPECT_FALSE(source->waitFinished(300ms));
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(held);
            XdndDropTarget::Finish finish = std::move(held);
            guard.unlock();
            c.settle(finish, target);
        }
        auto finished = source->waitFinished(10s);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->accepted, c.done);
        EXPECT_EQ(finished->action, c.done ? "XdndActionCopy" : "");
    }
}

// A drag held by a real toolkit's program over another program's XDND target is read from the
// drag pasteboard, as the host reads a drag its user started: Qt answers such a reading only when
// it comes from inside its current target; GTK answers any.
TEST(Xdnd, ADragHeldInAQtOrGtkProgramIsReadFromTheDragPasteboard) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    PlainWindow window(300, 150, 400, 300);
    ASSERT_TRUE(window.display);
    XStoreName(window.display, window.window, "aware-target");
    const long version = 5;
    XChangeProperty(window.display, window.window, XInternAtom(window.display, "XdndAware", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
    XSync(window.display, False);
    auto pasteboard = makeX11DragPasteboard();
    ASSERT_TRUE(pasteboard);
    for (const char* toolkit : {"qt", "gtk"}) {
        SCOPED_TRACE(toolkit);
        const std::string file = std::string("/tmp/held from ") + toolkit + ".txt";
        testing::ChildProcess::Options options;
        options.environment["DISPLAY"] = xvfb->display();
        auto drag = testing::ChildProcess::spawn(CORVESSA_TOOLKIT_DRAG, {"--toolkit", toolkit, "--file", file,
                                                                         "--window", "aware-target", "--at",
                                                                         "0.5,0.5", "--hold", "3"},
                                                 options);
        ASSERT_EQ(drag->readLine(90s), "holding") << drag->errorText();
        EXPECT_EQ(pasteboard->read().paths, std::vector<std::string>{file});
        // The window answers no XDND: the drop ends refused.
        EXPECT_EQ(drag->readLine(90s), "finished refused") << drag->errorText();
        EXPECT_EQ(drag->waitForExit(30s), 0) << drag->errorText();
    }
}

// A drag's owner as a toolkit whose drag has only just begun: it refuses every request made from
// outside its window, and answers those made from inside it only from the given one on, refusing
// or keeping still before.
class ReluctantDragOwner {
public:
    enum class Early { refuse, keepStill };
    ReluctantDragOwner(Early early, int answerFrom, std::string uriList)
        : early_(early), answerFrom_(answerFrom), uriList_(std::move(uriList)), window_(300, 150, 400, 300) {
        if (!window_.display) return;
        Display* display = window_.display;
        const long version = 5;
        XChangeProperty(display, window_.window, XInternAtom(display, "XdndAware", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
        uriListAtom_ = XInternAtom(display, "text/uri-list", False);
        XSetSelectionOwner(display, XInternAtom(display, "XdndSelection", False), window_.window, CurrentTime);
        XSync(display, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~ReluctantDragOwner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return window_.display != nullptr; }
    int insideRequests() const { return insideRequests_; }

private:
    void serve() {
        Display* display = window_.display;
        while (!stop_) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != SelectionRequest) continue;
                const XSelectionRequestEvent& request = event.xselectionrequest;
                Window root = None, parent = None, *children = nullptr;
                unsigned int count = 0;
                if (XQueryTree(display, request.requestor, &root, &parent, &children, &count) && children)
                    XFree(children);
                const int step = parent == window_.window ? insideRequests_++ : -1;
                const bool answer = step >= answerFrom_ && request.target == uriListAtom_;
                if (step >= 0 && !answer && early_ == Early::keepStill) continue;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = request.requestor;
                reply.selection = request.selection;
                reply.target = request.target;
                reply.time = request.time;
                reply.property = None;
                if (answer) {
                    XChangeProperty(display, request.requestor, request.property, uriListAtom_, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(uriList_.data()), int(uriList_.size()));
                    reply.property = request.property;
                }
                XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                XFlush(display);
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    const Early early_;
    const int answerFrom_;
    const std::string uriList_;
    PlainWindow window_;
    Atom uriListAtom_ = None;
    std::atomic<bool> stop_{false};
    std::atomic<int> insideRequests_{0};
    std::thread thread_;
};

// A drag whose owner is not ready when the pasteboard first looks (it refuses, or keeps still,
// until its first XDND message) is read once it answers, while the button is still held.
TEST(Xdnd, ADragWhoseOwnerAnswersOnlyLaterIsReadOnceItAnswers) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    auto pasteboard = makeX11DragPasteboard();
    ASSERT_TRUE(pasteboard);
    struct Case {
        const char* name;
        ReluctantDragOwner::Early early;
        int answerFrom;
        std::string path;
    } cases[] = {
        {"refuses twice", ReluctantDragOwner::Early::refuse, 2, "/tmp/refused-at-first.txt"},
        {"keeps still once", ReluctantDragOwner::Early::keepStill, 1, "/tmp/unanswered-at-first.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReluctantDragOwner owner(c.early, c.answerFrom, "file://" + c.path + "\r\n");
        ASSERT_TRUE(owner.ready());
        // The button held down over the owner's window, as during its drag.
        ASSERT_EQ(std::system("xdotool mousemove 500 300 mousedown 1"), 0);
        std::vector<std::string> paths;
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             paths != std::vector<std::string>{c.path} && std::chrono::steady_clock::now() < deadline;) {
            paths = pasteboard->read().paths;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(paths, std::vector<std::string>{c.path});
        EXPECT_GT(owner.insideRequests(), c.answerFrom);
        ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
    }
}

// A window whose own connection is read as a toolkit reads it, and answers for itself every XDND
// message it gets as SDL does: any drag is taken and every drop reported done.
class SelfAnsweringWindow {
public:
    SelfAnsweringWindow(int x, int y, int width, int height, const char* title) : window_(x, y, width, height) {
        if (!window_.display) return;
        XStoreName(window_.display, window_.window, title);
        XSync(window_.display, False);
    }
    ~SelfAnsweringWindow() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Display* display() const { return window_.display; }
    Window window() const { return window_.window; }
    // Starts reading the connection (after anything that changes how it is read is in place).
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    int answered() const { return answered_.load(); }

private:
    void run() {
        Display* display = window_.display;
        const Atom position = XInternAtom(display, "XdndPosition", False);
        const Atom drop = XInternAtom(display, "XdndDrop", False);
        const Atom status = XInternAtom(display, "XdndStatus", False);
        const Atom finished = XInternAtom(display, "XdndFinished", False);
        const Atom copy = XInternAtom(display, "XdndActionCopy", False);
        while (!stopping_) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type != ClientMessage) continue;
                const Atom type = Atom(event.xclient.message_type);
                if (type != position && type != drop) continue;
                const Window source = Window(event.xclient.data.l[0]);
                XEvent answer{};
                answer.xclient.type = ClientMessage;
                answer.xclient.window = source;
                answer.xclient.message_type = type == position ? status : finished;
                answer.xclient.format = 32;
                answer.xclient.data.l[0] = long(window_.window);
                answer.xclient.data.l[1] = 1;
                answer.xclient.data.l[type == position ? 4 : 2] = long(copy);
                XSendEvent(display, source, False, NoEventMask, &answer);
                XFlush(display);
                ++answered_;
            }
            pollfd wait{ConnectionNumber(display), POLLIN, 0};
            poll(&wait, 1, 20);
        }
    }

    PlainWindow window_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Real toolkits' drag sources onto a window that would answer drags itself: Qt serves a drag's
// selection only to requests carrying the time of one of its XDND messages (never CurrentTime);
// GTK serves any; GTK 4 talks to the proxy only for its first position and then to the window
// itself. Every message is answered by our target alone, taken or refused.
TEST(Xdnd, ADragFromAQtOrGtkProgramIsAnsweredByTheTargetAlone) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    SelfAnsweringWindow window(300, 150, 400, 300, "proxied-target");
    ASSERT_TRUE(window.display());
    Drops drops;
    std::atomic<bool> accepting{true};
    auto target = XdndDropTarget::install(
        window.window(), [&](const std::vector<std::string>&, int, int) { return accepting.load(); },
        drops.taker(), {}, window.display());
    ASSERT_TRUE(target);
    window.start();
    struct ToolkitCase {
        const char* toolkit;
        bool accepting;
    };
    for (const ToolkitCase& c : {ToolkitCase{"qt", true}, ToolkitCase{"gtk", true}, ToolkitCase{"gtk4", true},
                                 ToolkitCase{"gtk4", false}}) {
        SCOPED_TRACE(std::string(c.toolkit) + (c.accepting ? " taken" : " refused"));
        accepting = c.accepting;
        {
            std::lock_guard<std::mutex> guard(drops.lock);
            drops.performed = 0;
            drops.paths.clear();
        }
        const std::string file = std::string("/tmp/") + c.toolkit + " dragged.txt";
        testing::ChildProcess::Options options;
        options.environment["DISPLAY"] = xvfb->display();
        auto drag = testing::ChildProcess::spawn(CORVESSA_TOOLKIT_DRAG, {"--toolkit", c.toolkit, "--file", file,
                                                                         "--window", "proxied-target", "--at",
                                                                         "0.5,0.5"},
                                                 options);
        ASSERT_EQ(drag->readLine(90s), c.accepting ? "finished accepted" : "finished refused") << drag->errorText();
        EXPECT_EQ(drag->waitForExit(30s), 0) << drag->errorText();
        EXPECT_EQ(window.answered(), 0);
        std::lock_guard<std::mutex> guard(drops.lock);
        EXPECT_EQ(drops.performed, c.accepting ? 1 : 0);
        if (!c.accepting) continue;
        EXPECT_EQ(drops.paths, std::vector<std::string>{file});
        EXPECT_NEAR(drops.x, 200, 2);
        EXPECT_EQ(drops.y, 150);
    }
}

// The target side of XDS as a file manager plays it, on a window of its own: it takes every
// position, and on the drop writes the URI it wants (made from the offered name) on the source
// window, asks for XdndDirectSave0 and notes what the source answered before finishing.
class FolderWindow {
public:
    explicit FolderWindow(std::function<std::string(const std::string& name)> uriFor)
        : window_(0, 0, 300, 300), uriFor_(std::move(uriFor)) {
        if (!window_.display) return;
        Display* display = window_.display;
        const long version = 5;
        XChangeProperty(display, window_.window, XInternAtom(display, "XdndAware", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
        XSync(display, False);
        thread_ = std::thread([this] { run(); });
    }
    ~FolderWindow() {
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return window_.display != nullptr; }
    Window window() const { return window_.window; }
    // Waits for the end of the exchange: the answer, and the name the source offered.
    std::pair<std::string, std::string> finish() {
        if (thread_.joinable()) thread_.join();
        return {answered_, savedName_};
    }

private:
    static void send(Display* display, Window to, Window self, const char* type, long l1, long l4) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = to;
        event.xclient.message_type = XInternAtom(display, type, False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(self);
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[4] = l4;
        XSendEvent(display, to, False, NoEventMask, &event);
        XFlush(display);
    }
    static std::string take(Display* display, Window window, Atom property, bool remove) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string text;
        XGetWindowProperty(display, window, property, 0, 1024, remove, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        if (data) {
            text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return text;
    }
    void run() {
        Display* display = window_.display;
        const Atom directSave = XInternAtom(display, "XdndDirectSave0", False);
        Window source = None;
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            if (XPending(display) == 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == SelectionNotify) {
                answered_ = event.xselection.property == None
                                ? "none"
                                : take(display, window_.window, event.xselection.property, true);
                send(display, source, window_.window, "XdndFinished", answered_ == "S" ? 1 : 0, 0);
                return;
            }
            if (event.type != ClientMessage) continue;
            source = Window(event.xclient.data.l[0]);
            char* name = XGetAtomName(display, event.xclient.message_type);
            std::string message = name ? name : "";
            if (name) XFree(name);
            if (message == "XdndPosition") {
                send(display, source, window_.window, "XdndStatus", 1,
                     long(XInternAtom(display, "XdndActionCopy", False)));
            } else if (message == "XdndDrop") {
                savedName_ = take(display, source, directSave, false);
                std::string uri = uriFor_(savedName_);
                XChangeProperty(display, source, directSave, XInternAtom(display, "text/plain", False), 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(uri.data()), int(uri.size()));
                XConvertSelection(display, XInternAtom(display, "XdndSelection", False), directSave, directSave,
                                  window_.window, CurrentTime);
                XFlush(display);
            }
        }
    }

    PlainWindow window_;
    std::function<std::string(const std::string&)> uriFor_;
    std::thread thread_;
    std::string answered_;
    std::string savedName_;
};

TEST(Xdnd, DirectSaveHoldsTheRequestUntilAnswered) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    FolderWindow folder([](const std::string& name) { return "file:///home/someone/Folder/" + name; });
    ASSERT_TRUE(folder.ready());
    auto source = XdndSource::open({"XdndDirectSave0"}, {});
    ASSERT_TRUE(source);
    source->setDirectSaveName("report.pdf");
    auto status = source->moveTo(150, 150, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->accepted);
    ASSERT_TRUE(source->drop());
    auto uri = source->waitDirectSaveRequest(10s);
    EXPECT_EQ(uri, "file:///home/someone/Folder/report.pdf");
    // Not answered yet: the target still waits.
    EXPECT_FALSE(source->waitFinished(300ms));
    source->answerDirectSave('S');
    auto finished = source->waitFinished(10s);
    auto [answered, name] = folder.finish();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->accepted);
    EXPECT_EQ(answered, "S");
    EXPECT_EQ(name, "report.pdf");
}

// The host's look-up asks a window under a drop for its folder with an XDS drop of the first
// item's name: only a local, absolute URI without control bytes names one; the window hears
// "S" once the items were placed there, "E" otherwise.
TEST(Xdnd, AWindowNamesItsFolderToTheDropLookUp) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    struct Case {
        const char* name;
        std::string prefix;  // the URI written back is prefix + the offered name
        bool placed;
        std::optional<std::string> folder;
        std::string answer;
    };
    const Case cases[] = {
        {"placed in the folder", "file:///srv/Projects/", true, "/srv/Projects", "S"},
        {"named but not placed there", "file://localhost/srv/a%20b/", false, "/srv/a b", "E"},
        {"this machine by name", "file://" + std::string(host) + "/srv/Named/", true, "/srv/Named", "S"},
        {"another machine", "file://elsewhere/srv/x/", true, std::nullopt, "E"},
        {"not a URI", "srv/x/", true, std::nullopt, "E"},
        {"a control byte", "file:///srv/x\x01y/", true, std::nullopt, "E"},
        {"an escaped line break", "file:///srv/x%0Ay/", true, std::nullopt, "E"},
    };
    auto provider = X11DropElementProvider::open();
    ASSERT_TRUE(provider);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderWindow folder([&](const std::string& name) { return c.prefix + name; });
        ASSERT_TRUE(folder.ready());
        provider->beginDrop("report.txt");
        auto element = provider->elementAtPoint(150, 150);
        ASSERT_EQ(element, folder.window());
        auto url = provider->attribute(*element, "AXURL");
        EXPECT_EQ(url.kind, c.folder ? DropElementValue::Kind::text : DropElementValue::Kind::none);
        if (c.folder) {
            EXPECT_EQ(url.text, *c.folder);
        }
        // Asked once per drop, whatever attribute asks.
        EXPECT_EQ(provider->attribute(*element, "AXDocument").text, url.text);
        provider->finishDrop(c.placed);
        auto [answered, name] = folder.finish();
        EXPECT_EQ(answered, c.answer);
        EXPECT_EQ(name, "report.txt");
    }
    // A window that never answers names no folder, and the bare desktop is not asked.
    PlainWindow silent(0, 0, 300, 300);
    const long version = 5;
    XChangeProperty(silent.display, silent.window, XInternAtom(silent.display, "XdndAware", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
    XSync(silent.display, False);
    provider->beginDrop("report.txt");
    auto element = provider->elementAtPoint(150, 150);
    ASSERT_EQ(element, silent.window);
    EXPECT_EQ(provider->attribute(*element, "AXURL").kind, DropElementValue::Kind::none);
    auto desktop = provider->elementAtPoint(600, 500);
    ASSERT_TRUE(desktop);
    EXPECT_NE(provider->attribute(*desktop, "AXURL").kind, DropElementValue::Kind::text);
    provider->finishDrop(false);
}

}  // namespace
}  // namespace corvessa::platform
