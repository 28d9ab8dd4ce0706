// What a real X server tells a window about its desktop: the resolution the user set (Xft.dpi)
// or the screen's physical one, and whether a window manager runs, read from private Xvfb
// displays with and without openbox.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "platform/X11Desktop.h"
#include "platform/X11Errors.h"
#include "support/OpenboxSession.h"
#include "support/XvfbServer.h"

namespace corvessa::platform {
namespace {

struct Connection {
    // With the process's handlers, as in the programs: a window that is gone is an error noted,
    // not the end of the test.
    explicit Connection(const std::string& name) : display((installX11ErrorHandlers(), XOpenDisplay(name.c_str()))) {}
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
    Display* display;
};

TEST(X11Desktop, ResolutionComesFromXftDpiElseTheScreensPhysicalSize) {
    struct Case {
        const char* name;
        int width, height;
        std::vector<std::string> xvfb;
        const char* resources;  // merged with xrdb; empty: none
        double dpi;
        double scale;
    };
    const Case cases[] = {
        // Xvfb gives a plain screen 488 mm: 1920 pixels are 99.9 dpi, still drawn at 1x.
        {"plain screen", 1920, 1080, {}, "", 99.9, 1},
        {"dense screen, no resource", 3840, 2160, {"-dpi", "192"}, "", 192, 2},
        {"resource on a plain screen", 1920, 1080, {}, "Xft.dpi: 144", 144, 1.5},
        {"resource over the physical size", 3840, 2160, {"-dpi", "192"}, "Xft.dpi: 120", 120, 1.25},
        {"a low resource never draws smaller", 1920, 1080, {}, "Xft.dpi: 72", 72, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto xvfb = testing::XvfbServer::start(c.width, c.height, c.xvfb);
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        if (*c.resources) {
            ASSERT_TRUE(testing::mergeResources(xvfb->display(), c.resources));
        }
        Connection connection(xvfb->display());
        ASSERT_TRUE(connection.display);
        EXPECT_NEAR(desktopDpi(connection.display), c.dpi, 0.5);
        EXPECT_EQ(backingScaleForDpi(desktopDpi(connection.display)), c.scale);
    }
}

TEST(X11Desktop, ResourceChangesAreSeenOnAnOpenConnection) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    Connection connection(xvfb->display());
    ASSERT_TRUE(connection.display);
    EXPECT_FALSE(resourceDpi(connection.display));
    ASSERT_TRUE(testing::mergeResources(xvfb->display(), "Xft.dpi: 192"));
    EXPECT_EQ(resourceDpi(connection.display), 192);
    ASSERT_TRUE(testing::mergeResources(xvfb->display(), "Xft.dpi: 96"));
    EXPECT_EQ(resourceDpi(connection.display), 96);
}

TEST(X11Desktop, AWindowManagerCountsOnlyWhileItRuns) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    Connection connection(xvfb->display());
    ASSERT_TRUE(connection.display);
    EXPECT_FALSE(hasWindowManager(connection.display));
    auto openbox = testing::OpenboxSession::start(xvfb->display());
    if (!openbox) GTEST_SKIP() << "openbox is not available";
    EXPECT_TRUE(hasWindowManager(connection.display));
    openbox.reset();
    EXPECT_FALSE(hasWindowManager(connection.display));
}

}  // namespace
}  // namespace corvessa::platform
