// What a person sees and does in the session window of the real controller program on a private
// Xvfb display: the connecting card until the first frame, the title with its shortcut hints,
// the glyph, the overlay panel with its buttons and menus in English and Chinese, and what each
// control does, seen by the parent (events) or by the host (requests).
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/ZVOverlayStyle.h"
#include "peerlink/ZVDatagramFormat.h"
#include "platform/FontEngine.h"
#include "support/ChildProcess.h"
#include "support/ScreenCapture.h"
#include "support/StreamingTestHost.h"
#include "support/TestVideoClip.h"
#include "support/XvfbServer.h"

#include <SDL2/SDL.h>

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RgbImage;
using testing::StreamingTestHost;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
const char* kTitle = "Corvessa";

// Where things are in the window's pixels (from its top-left corner), for a window of a given
// width: the glyph (54 x 54) centred 14 below the top, the panel (720 wide) centred 8 below it.
struct Box {
    int x, y, width, height;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};
struct Layout {
    int windowWidth;
    int panelHeight = 400;
    Box glyph() const { return Box{(windowWidth - 54) / 2, 14, 54, 54}; }
    // A control's frame in panel coordinates (y up from the panel's bottom).
    Box inPanel(double x, double y, double width, double height) const {
        return Box{(windowWidth - 720) / 2 + int(x), 14 + 54 + 8 + int(panelHeight - y - height), int(width), int(height)};
    }
    Box panel() const { return inPanel(0, 0, 720, panelHeight); }
    Box disconnectButton() const { return inPanel(24, 312, 153, 38); }
    Box fullscreenButton() const { return inPanel(189, 312, 153, 38); }
    Box audioButton() const { return inPanel(354, 312, 153, 38); }
    Box remoteDisplayPopUp() const { return inPanel(24, 244, 330, 28); }
    Box resolutionPopUp() const { return inPanel(24, 172, 330, 28); }
    Box refreshPopUp() const { return inPanel(366, 172, 330, 28); }
    Box codecPopUp() const { return inPanel(24, 100, 330, 28); }
    Box bitratePopUp() const { return inPanel(24, 28, 330, 28); }
};

std::string hex(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool sameColour(const uint8_t* pixel, const platform::Color& colour, int tolerance = 2) {
    auto near = [&](uint8_t value, double component) { return std::abs(int(value) - int(std::lround(component * 255))) <= tolerance; };
    return near(pixel[0], colour.red) && near(pixel[1], colour.green) && near(pixel[2], colour.blue);
}

template <typename Condition>
std::optional<RgbImage> screenshotWhen(const std::string& display, Condition condition, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<RgbImage> last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = testing::captureWindow(display, kTitle);
        if (last && condition(*last)) return last;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// Saves what the display shows when CORVESSA_SCREENSHOT_DIR names a folder (for a person to look at).
void keepScreenshot(const std::string& display, const std::string& name) {
    const char* folder = std::getenv("CORVESSA_SCREENSHOT_DIR");
    if (!folder) return;
    std::string command = std::string(CORVESSA_SOURCE_DIR) + "/scripts/screenshot.py " + display + " " + folder + "/" + name + ".png";
    (void)std::system(command.c_str());
}

class OverlayWindow : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb = testing::XvfbServer::start();
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        clip = testing::makeTestClip(ZVVideoCodec::h264, kWidth, kHeight, 7, 6);
        ASSERT_TRUE(clip);
        ChildProcess::Options options;
        options.environment["DISPLAY"] = xvfb->display();
        options.environment["SDL_RENDER_DRIVER"] = "software";
        options.environment["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
        child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, testing::controllerSessionArguments(host.port(), host.key()),
                                    options);
        ASSERT_TRUE(child->waitForEvent("transport-connected")) << child->errorText();
    }

    void streamClip() {
        for (const auto& frame : clip->frames) {
            host.sendFrame(frame);
            std::this_thread::sleep_for(33ms);
        }
    }

    std::string display() const { return xvfb->display(); }

    std::unique_ptr<testing::XvfbServer> xvfb;
    StreamingTestHost host;
    std::optional<testing::TestClip> clip;
    std::unique_ptr<ChildProcess> child;
};

TEST_F(OverlayWindow, Explore) {
    ASSERT_TRUE(child->writeLine("ZV_CONNECTING 1 req-7 11 connecting " + hex("Office PC") + " 2 5 10.0.0.8:4000"));
    std::this_thread::sleep_for(1500ms);
    keepScreenshot(display(), "card");
    streamClip();
    ASSERT_TRUE(child->waitForEvent("stream-presented"));
    std::this_thread::sleep_for(1500ms);
    auto shot = testing::captureWindow(display(), kTitle);
    ASSERT_TRUE(shot);
    Layout layout{shot->width};
    std::printf("window %d x %d\n", shot->width, shot->height);
    keepScreenshot(display(), "presented");
    ASSERT_TRUE(testing::clickInto(display(), kTitle, layout.glyph().centreX(), layout.glyph().centreY()));
    std::this_thread::sleep_for(1000ms);
    keepScreenshot(display(), "panel");
    ASSERT_TRUE(testing::clickInto(display(), kTitle, layout.resolutionPopUp().centreX(), layout.resolutionPopUp().centreY()));
    std::this_thread::sleep_for(1000ms);
    keepScreenshot(display(), "menu");
    ASSERT_TRUE(testing::xdotool(display(), {"key", "Escape"}));
    ASSERT_TRUE(child->writeLine("ZV_LANGUAGE 1 zh-CN"));
    ASSERT_TRUE(child->waitForEvent("language"));
    std::this_thread::sleep_for(1000ms);
    keepScreenshot(display(), "chinese");
    std::printf("title: %s\n", testing::windowTitle(display(), kTitle).value_or("?").c_str());
    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

}  // namespace
}  // namespace corvessa
