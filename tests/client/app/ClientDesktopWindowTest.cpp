// The controller's window on the desktops people run, as the real programs show it on a private
// Xvfb display: under a window manager (openbox) and without one, on a dense screen, and when
// the X server goes away mid-session.
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/ZVOverlayStyle.h"
#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "support/ChildProcess.h"
#include "support/OpenboxSession.h"
#include "support/ScreenCapture.h"
#include "support/StreamingTestHost.h"
#include "support/TestVideoClip.h"
#include "support/XvfbServer.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RgbImage;
using testing::StreamingTestHost;

const char* kTitle = "Corvessa";
const std::string kReleaseHint = "\xE2\x8C\x83\xE2\x8C\xA5Z Release";  // ⌃⌥Z Release

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

bool dark(const uint8_t* pixel) { return pixel[0] < 24 && pixel[1] < 24 && pixel[2] < 24; }

bool sameColour(const uint8_t* pixel, const platform::Color& colour, int tolerance = 3) {
    auto near = [&](uint8_t value, double component) {
        return std::abs(int(value) - int(std::lround(component * 255))) <= tolerance;
    };
    return near(pixel[0], colour.red) && near(pixel[1], colour.green) && near(pixel[2], colour.blue);
}

// The real controller against a test host on the display; launch arguments changed by their
// place in the list after the program's name.
class Controller {
public:
    // With `softwareRenderer` false the window takes the renderer SDL picks for the display
    // (OpenGL wherever the server offers GLX).
    Controller(const std::string& display, std::map<size_t, std::string> changes, bool softwareRenderer = true)
        : display_(display) {
        ChildProcess::Options options;
        options.environment["DISPLAY"] = display;
        if (softwareRenderer) {
            options.environment["SDL_RENDER_DRIVER"] = "software";
            options.environment["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
        } else {
            options.environment["SDL_RENDER_DRIVER"] = std::nullopt;
            options.environment["SDL_FRAMEBUFFER_ACCELERATION"] = std::nullopt;
        }
        auto arguments = testing::controllerSessionArguments(host.port(), host.key());
        for (const auto& [index, value] : changes) arguments[index - 1] = value;
        child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments, options);
    }

    // The stream starts; the window is presented and mapped.
    bool present() {
        if (!child->waitForEvent("transport-connected")) return false;
        auto clip = testing::makeTestClip(ZVVideoCodec::h264, 640, 360, 7, 6);
        if (!clip) return false;
        for (const auto& frame : clip->frames) {
            host.sendFrame(frame);
            std::this_thread::sleep_for(33ms);
        }
        if (!child->waitForEvent("window-presented")) return false;
        return eventually([&] { return testing::captureWindow(display_, kTitle).has_value(); });
    }

    std::string title() const { return testing::windowTitle(display_, kTitle).value_or(""); }
    std::optional<RgbImage> shot() const { return testing::captureWindow(display_, kTitle); }
    bool xdotool(std::vector<std::string> arguments) const { return testing::xdotool(display_, arguments); }

    StreamingTestHost host;
    std::unique_ptr<ChildProcess> child;

private:
    std::string display_;
};

TEST(DesktopWindow, ImmersiveModeHoldsThePointerAtTheWindowsEdgeUnderAWindowManager) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    auto openbox = testing::OpenboxSession::start(xvfb->display());
    if (!openbox) GTEST_SKIP() << "openbox is not available";
    // Launch place 16: immersive mode 1.
    Controller controller(xvfb->display(), {{16, "1"}});
    ASSERT_TRUE(controller.present()) << controller.child->errorText();
    // The window manager gave the window the keyboard: the title offers the release shortcut.
    ASSERT_TRUE(eventually([&] { return controller.title().ends_with("  |  " + kReleaseHint); })) << controller.title();
    auto shot = controller.shot();
    ASSERT_TRUE(shot);
    const int width = shot->width, height = shot->height;

    // From the middle, far out each way: the pointer stops one pixel inside the edge it ran into.
    struct Case {
        const char* name;
        int dx, dy;
        int x, y;
    };
    const Case cases[] = {
        {"left", -3000, 0, 1, height / 2},
        {"right", 3000, 0, width - 2, height / 2},
        {"up", 0, -3000, width / 2, 1},
        {"down", 0, 3000, width / 2, height - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testing::movePointerInto(xvfb->display(), kTitle, width / 2, height / 2));
        ASSERT_TRUE(controller.xdotool({"mousemove_relative", "--", std::to_string(c.dx), std::to_string(c.dy)}));
        std::optional<std::pair<int, int>> pointer;
        eventually([&] {
            pointer = testing::pointerInto(xvfb->display(), kTitle);
            return pointer && std::abs(pointer->first - c.x) <= 1 && std::abs(pointer->second - c.y) <= 1;
        }, 5s);
        ASSERT_TRUE(pointer);
        EXPECT_NEAR(pointer->first, c.x, 1);
        EXPECT_NEAR(pointer->second, c.y, 1);
    }

    // The release shortcut lets the pointer go.
    ASSERT_TRUE(testing::movePointerInto(xvfb->display(), kTitle, width / 2, height / 2));
    ASSERT_TRUE(controller.xdotool({"key", "ctrl+alt+z"}));
    ASSERT_TRUE(eventually([&] { return controller.title().ends_with("  |  Click to recapture"); })) << controller.title();
    ASSERT_TRUE(controller.xdotool({"mousemove_relative", "--", "-3000", "0"}));
    std::optional<std::pair<int, int>> pointer;
    EXPECT_TRUE(eventually([&] {
        pointer = testing::pointerInto(xvfb->display(), kTitle);
        return pointer && pointer->first < 0;
    })) << (pointer ? pointer->first : 9999);

    controller.child->sendSignal(SIGTERM);
    EXPECT_EQ(controller.child->waitForExit(), 0) << controller.child->errorText();
}

// Without a window manager the window covers the screen itself; with one (openbox) the manager
// does it. Either way what the screen shows, the layout and the pointer mapping agree.
class DesktopFullScreen : public ::testing::TestWithParam<bool> {};

TEST_P(DesktopFullScreen, CoversTheScreenMapsThePointerOverItAndComesBack) {
    const bool managed = GetParam();
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    std::unique_ptr<testing::OpenboxSession> openbox;
    if (managed && !(openbox = testing::OpenboxSession::start(xvfb->display()))) {
        GTEST_SKIP() << "openbox is not available";
    }
    // Launch place 13: 0 asks for full screen.
    Controller controller(xvfb->display(), {{13, "0"}});
    ASSERT_TRUE(controller.present()) << controller.child->errorText();
    ASSERT_TRUE(eventually([&] {
        auto shot = controller.shot();
        return shot && shot->width == 1920 && shot->height == 1080;
    })) << controller.child->errorText();
    EXPECT_EQ(testing::windowPosition(xvfb->display(), kTitle), std::make_pair(0, 0));

    // A click a quarter across and a quarter down the screen is one there on the host's picture.
    ASSERT_TRUE(controller.xdotool({"mousemove", "--sync", "480", "270", "click", "1"}));
    auto pointerBeforePress = [&]() -> std::optional<std::pair<int32_t, int32_t>> {
        auto records = controller.host.inputRecords();
        for (size_t i = 1; i < records.size(); ++i) {
            if (loadLE32(records[i].data()) == 2 && records[i - 1].size() == 16 && loadLE32(records[i - 1].data()) == 4) {
                return std::make_pair(int32_t(loadLE32(records[i - 1].data() + 4)),
                                      int32_t(loadLE32(records[i - 1].data() + 8)));
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return pointerBeforePress().has_value(); }));
    EXPECT_EQ(pointerBeforePress(), std::make_pair(16384, 16384));

    // The full-screen hotkey brings back the window it was: 1690 x 950, centred on the screen
    // (a window manager places it itself, with its frame).
    ASSERT_TRUE(controller.xdotool({"key", "F11"}));
    EXPECT_TRUE(eventually([&] {
        auto shot = controller.shot();
        return shot && shot->width == 1690 && shot->height == 950;
    })) << controller.child->errorText();
    if (!managed) {
        EXPECT_EQ(testing::windowPosition(xvfb->display(), kTitle), std::make_pair(115, 65));
    }

    controller.child->sendSignal(SIGTERM);
    EXPECT_EQ(controller.child->waitForExit(), 0) << controller.child->errorText();
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopFullScreen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "noWindowManager"; });

TEST(DesktopWindow, ADenseScreenIsAskedForAtItsDpiAndTheOverlayIsDrawnAtTwiceTheSize) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_TRUE(testing::mergeResources(xvfb->display(), "Xft.dpi: 192"));
    // Launch place 26: the stream follows this screen.
    Controller controller(xvfb->display(), {{26, "1"}});
    ASSERT_TRUE(controller.child->waitForEvent("transport-connected")) << controller.child->errorText();
    controller.host.userData().sendText(36, "displays;0|Main|-|-|2560|1440|60|1");
    auto adaptive = controller.child->waitForEvent("adaptive-display");
    ASSERT_TRUE(adaptive) << controller.child->errorText();
    EXPECT_EQ(nlohmann::json::parse(*adaptive)["dpi"], 192) << *adaptive;
    auto request = controller.child->waitForEvent("resolution-request");
    ASSERT_TRUE(request);
    auto asked = nlohmann::json::parse(*request);
    EXPECT_EQ(asked["dpi"], 192) << *request;
    EXPECT_EQ(asked["width"], 1920) << *request;
    EXPECT_EQ(asked["height"], 1080) << *request;

    // The connecting card (520 x 280 points) and the glyph over black, each point two pixels.
    ASSERT_TRUE(controller.child->writeLine("ZV_CONNECTING 1 req-7 11 connecting - 0 0 127.0.0.1"));
    std::optional<RgbImage> shot;
    ASSERT_TRUE(eventually([&] {
        shot = controller.shot();
        return shot && sameColour(shot->at(shot->width / 2, shot->height / 2), overlayBackground());
    }));
    const int middleX = shot->width / 2, middleY = shot->height / 2;
    // 500 pixels either side of the middle is inside a card 1040 pixels wide (at 1x it is 520).
    EXPECT_TRUE(sameColour(shot->at(middleX - 500, middleY), overlayBackground()));
    EXPECT_TRUE(sameColour(shot->at(middleX + 500, middleY), overlayBackground()));
    EXPECT_TRUE(dark(shot->at(middleX - 530, middleY)));
    EXPECT_TRUE(sameColour(shot->at(middleX, middleY - 270), overlayBackground()));
    EXPECT_TRUE(dark(shot->at(middleX, middleY - 290)));
    // The glyph's ring (about 24 points across) on the row through its middle, 14 + 27 points
    // from the top: about 47 pixels from its first lit pixel to its last.
    const int row = 82;
    int first = -1, last = -1;
    for (int x = middleX - 80; x <= middleX + 80; ++x) {
        if (!dark(shot->at(x, row))) {
            if (first < 0) first = x;
            last = x;
        }
    }
    ASSERT_GE(first, 0);
    EXPECT_NEAR(last - first + 1, 47, 3);

    controller.child->sendSignal(SIGTERM);
    EXPECT_EQ(controller.child->waitForExit(), 0) << controller.child->errorText();
}

TEST(DesktopWindow, AChangedXftDpiRedrawsTheOverlayAtTheNewScale) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    Controller controller(xvfb->display(), {});
    ASSERT_TRUE(controller.child->waitForEvent("transport-connected")) << controller.child->errorText();
    ASSERT_TRUE(controller.child->writeLine("ZV_CONNECTING 1 req-7 11 connecting - 0 0 127.0.0.1"));
    // At 96 dpi the card is 520 pixels wide: 500 pixels left of the middle is black.
    std::optional<RgbImage> shot;
    ASSERT_TRUE(eventually([&] {
        shot = controller.shot();
        return shot && sameColour(shot->at(shot->width / 2, shot->height / 2), overlayBackground());
    }));
    EXPECT_TRUE(dark(shot->at(shot->width / 2 - 500, shot->height / 2)));
    // The desktop turns to 192 dpi while the window is up: the same card, twice the pixels.
    ASSERT_TRUE(testing::mergeResources(xvfb->display(), "Xft.dpi: 192"));
    EXPECT_TRUE(eventually([&] {
        shot = controller.shot();
        return shot && sameColour(shot->at(shot->width / 2 - 500, shot->height / 2), overlayBackground());
    })) << controller.child->errorText();
    controller.child->sendSignal(SIGTERM);
    EXPECT_EQ(controller.child->waitForExit(), 0) << controller.child->errorText();
}

bool serverOffersGlx(const std::string& display) {
    auto info = ChildProcess::spawn("/usr/bin/xdpyinfo", {"-display", display});
    if (!info || info->waitForExit() != 0) return false;
    return info->remainingOutput().find("    GLX\n") != std::string::npos;
}

// The libraries the process has loaded, as the kernel maps them.
std::string mappedFiles(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    return std::string(std::istreambuf_iterator<char>(maps), {});
}

// The X and GL libraries' own exit work waits for ever on a dead connection; the controller
// ends the session in order and leaves without it, whichever renderer the window uses.
TEST(DesktopWindow, ALostDisplayEndsTheSessionInOrder) {
    struct Case {
        const char* name;
        bool softwareRenderer;
    };
    for (const Case& test : {Case{"software renderer", true}, Case{"the renderer SDL picks (OpenGL)", false}}) {
        SCOPED_TRACE(test.name);
        auto xvfb = testing::XvfbServer::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        if (!test.softwareRenderer) {
            ASSERT_TRUE(serverOffersGlx(xvfb->display())) << "this Xvfb offers no GLX";
        }
        Controller controller(xvfb->display(), {}, test.softwareRenderer);
        ASSERT_TRUE(controller.present()) << controller.child->errorText();
        if (!test.softwareRenderer) {
            ASSERT_NE(mappedFiles(controller.child->pid()).find("libGLX"), std::string::npos)
                << "the window did not take the OpenGL renderer";
        }
        xvfb.reset();
        EXPECT_TRUE(controller.child->waitForEvent("disconnected")) << controller.child->errorText();
        EXPECT_EQ(controller.child->waitForExit(), 0) << controller.child->errorText();
        EXPECT_NE(controller.child->errorText().find("the connection to the X display was lost"), std::string::npos)
            << controller.child->errorText();
        ASSERT_TRUE(controller.host.waitFor(ZVPacketType::disconnect, 1));
        EXPECT_EQ(stringFromBytes(controller.host.payloads(ZVPacketType::disconnect).front()), "display-lost");
    }
}

}  // namespace
}  // namespace corvessa
