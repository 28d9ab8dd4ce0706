// The look-up under a drop point on a private X server: the bare root is the desktop, a file
// manager's window is known by its class, a plain window is nobody's folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "host/files/ZVFinderHitTest.h"
#include "host/files/ZVMacNativeDrop.h"
#include "platform/X11DropElementProvider.h"
#include "support/XvfbServer.h"

namespace corvessa {
namespace {

Window makeWindow(Display* display, int x, int y, const char* instance, const char* windowType, const char* title) {
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, 200, 200, 0, 0, 0);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(instance)};
    XSetClassHint(display, window, &hint);
    if (windowType) {
        Atom type = XInternAtom(display, windowType, False);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
    }
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), int(strlen(title)));
    XMapWindow(display, window);
    return window;
}

TEST(X11DropElements, WhatLiesUnderThePointNamesTheFolderOrNone) {
    auto server = testing::XvfbServer::start();
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", server->display().c_str(), 1);
    Display* display = XOpenDisplay(server->display().c_str());
    ASSERT_NE(display, nullptr);
    makeWindow(display, 100, 100, "xterm", nullptr, "xterm");
    makeWindow(display, 400, 100, "nautilus", "_NET_WM_WINDOW_TYPE_NORMAL", "Documents");
    makeWindow(display, 700, 100, "Thunar", "_NET_WM_WINDOW_TYPE_DIALOG", "Copy");
    makeWindow(display, 1000, 100, "xdesktop", "_NET_WM_WINDOW_TYPE_DESKTOP", "Desktop");
    makeWindow(display, 1300, 100, "gimp", "_NET_WM_WINDOW_TYPE_UTILITY", "Tools");
    XSync(display, False);

    auto provider = platform::X11DropElementProvider::open();
    ASSERT_TRUE(provider);
    char pattern[] = "/tmp/corvessa-x11-drop-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    std::filesystem::create_directories(home + "/Desktop");
    ZVMacNativeDrop drop(home + "/Desktop", [&](double x, double y) { return finderHitSummary(*provider, x, y); }, {});
    struct Case {
        double x, y;
        const char* code;
        bool inWindow;
    };
    const std::vector<Case> cases = {
        {50, 50, "desktop", false},
        {150, 150, "not-finder", true},
        {450, 150, "finder-window-unresolved", true},
        {750, 150, "finder-window-unresolved", true},
        {1050, 150, "desktop", false},
        {1350, 150, "not-finder", true},
    };
    for (const auto& c : cases) {
        auto folder = drop.resolveFinderDestination(c.x, c.y);
        EXPECT_EQ(drop.diagnostics.resolution, c.code) << c.x;
        EXPECT_EQ(folder.has_value(), std::string(c.code) == "desktop") << c.x;
        auto summary = finderHitSummary(*provider, c.x, c.y);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->inBrowserWindow, c.inWindow) << c.x;
    }
    EXPECT_EQ(drop.resolveFinderDestination(50, 50), home + "/Desktop");
    std::filesystem::remove_all(home);
    XCloseDisplay(display);
}

}  // namespace
}  // namespace corvessa
