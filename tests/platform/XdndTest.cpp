// Both sides of XDND on a private Xvfb: a source engine dragging onto a window whose drops are
// proxied to our own target (as the session window's are), and the XDS exchange from the
// source's side against a window that answers with a folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/XdndDropTarget.h"
#include "platform/XdndSource.h"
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
        [&](const std::vector<std::string>& paths, int x, int y) {
            std::lock_guard<std::mutex> guard(drops.lock);
            drops.paths = paths;
            drops.x = x;
            drops.y = y;
            ++drops.performed;
            return true;
        });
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
    // Gone with the target: the window names no proxy any more, and no source finds it.
    target.reset();
    auto source = XdndSource::open({"text/uri-list"}, {});
    EXPECT_FALSE(source->targetAt(150, 80));
}

// The target side of XDS as a file manager plays it: on the drop it writes the URI of the file
// it wants on the source window, asks for XdndDirectSave0 and reports what the source answered.
TEST(Xdnd, DirectSaveHoldsTheRequestUntilAnswered) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    PlainWindow window(0, 0, 300, 300);
    ASSERT_TRUE(window.display);
    Display* display = window.display;
    const long version = 5;
    XChangeProperty(display, window.window, XInternAtom(display, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XSync(display, False);
    std::string answered;
    std::string savedName;
    std::thread folder([&] {
        const Atom directSave = XInternAtom(display, "XdndDirectSave0", False);
        Window source = None;
        for (;;) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == SelectionNotify) {
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                XGetWindowProperty(display, window.window, event.xselection.property, 0, 16, True, AnyPropertyType,
                                   &type, &format, &count, &after, &data);
                if (data) {
                    answered.assign(reinterpret_cast<char*>(data), count);
                    XFree(data);
                }
                XEvent finished{};
                finished.xclient.type = ClientMessage;
                finished.xclient.window = source;
                finished.xclient.message_type = XInternAtom(display, "XdndFinished", False);
                finished.xclient.format = 32;
                finished.xclient.data.l[0] = long(window.window);
                finished.xclient.data.l[1] = answered == "S" ? 1 : 0;
                XSendEvent(display, source, False, NoEventMask, &finished);
                XFlush(display);
                return;
            }
            if (event.type != ClientMessage) continue;
            source = Window(event.xclient.data.l[0]);
            char* name = XGetAtomName(display, event.xclient.message_type);
            std::string message = name ? name : "";
            if (name) XFree(name);
            if (message == "XdndPosition") {
                XEvent status{};
                status.xclient.type = ClientMessage;
                status.xclient.window = source;
                status.xclient.message_type = XInternAtom(display, "XdndStatus", False);
                status.xclient.format = 32;
                status.xclient.data.l[0] = long(window.window);
                status.xclient.data.l[1] = 1;
                status.xclient.data.l[4] = long(XInternAtom(display, "XdndActionCopy", False));
                XSendEvent(display, source, False, NoEventMask, &status);
                XFlush(display);
            } else if (message == "XdndDrop") {
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                XGetWindowProperty(display, source, directSave, 0, 1024, False, AnyPropertyType, &type, &format,
                                   &count, &after, &data);
                if (data) {
                    savedName.assign(reinterpret_cast<char*>(data), count);
                    XFree(data);
                }
                std::string uri = "file:///home/someone/Folder/" + savedName;
                XChangeProperty(display, source, directSave, XInternAtom(display, "text/plain", False), 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(uri.data()), int(uri.size()));
                XConvertSelection(display, XInternAtom(display, "XdndSelection", False), directSave, directSave,
                                  window.window, CurrentTime);
                XFlush(display);
            }
        }
    });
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
    folder.join();
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->accepted);
    EXPECT_EQ(answered, "S");
    EXPECT_EQ(savedName, "report.pdf");
}

}  // namespace
}  // namespace corvessa::platform
