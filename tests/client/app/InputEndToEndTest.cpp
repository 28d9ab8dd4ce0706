// A whole session between the two real programs, each on a private Xvfb of its own: what a
// person types, clicks and scrolls in the controller's window (xdotool) reaches an ordinary X
// client on the host's display at the matching place; the host's cursor shape shows in the
// controller's window; and a key still held when the controller vanishes goes up at the host.
#include <X11/cursorfont.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ScreenCapture.h"
#include "support/WindowedSession.h"
#include "support/XEventRecorder.h"
#include "support/Xdotool.h"
#include "support/XvfbServer.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::eventually;
using testing::xdotool;
using testing::keyStrokes;
using testing::XEventRecorder;

TEST(InputEndToEnd, ControllerWindowDrivesTheHostDisplay) {
    auto controllerDisplay = testing::XvfbServer::start();
    auto hostDisplay = testing::XvfbServer::start(1280, 720);
    if (!controllerDisplay || !hostDisplay) GTEST_SKIP() << "Xvfb is not available";
    auto recorder = XEventRecorder::start(hostDisplay->display());
    ASSERT_TRUE(recorder);

    testing::TestHostLaunch launch;
    launch.sessionID = "input-session";
    launch.bitrate = "2";
    launch.frameRate = "15";
    launch.width = "640";
    launch.height = "360";
    launch.refreshRate = "15";
    auto session = testing::startWindowedSession(hostDisplay->display(), controllerDisplay->display(), launch,
                                                 [](std::vector<std::string>& arguments) {
                                                     arguments[4] = "640";
                                                     arguments[5] = "360";
                                                 });
    ASSERT_TRUE(session);
    auto& host = session->host;
    auto& controller = session->controller;
    std::optional<testing::RgbImage> window;
    ASSERT_TRUE(eventually([&] { return (window = testing::captureWindow(controllerDisplay->display(), "Corvessa")).has_value(); }));
    const std::string windowID =
        "$(DISPLAY=" + controllerDisplay->display() + " xdotool search --name '^Corvessa' | head -1)";
    ASSERT_EQ(xdotool(controllerDisplay->display(), "windowfocus --sync " + windowID), 0);

    // The middle of the controller's picture is the middle of the host's display.
    ASSERT_EQ(xdotool(controllerDisplay->display(), "mousemove --sync --window " + windowID + " " +
                                                        std::to_string(window->width / 2) + " " +
                                                        std::to_string(window->height / 2)),
              0);
    ASSERT_EQ(xdotool(controllerDisplay->display(), "key a key shift+b click 1 click 3 click 4 click 7"), 0);
    const std::vector<std::string> strokes = {"+a", "-a", "+Shift_L", "+b", "-Shift_L", "-b"};
    const std::vector<unsigned> buttons = {1, 3, 4, 7};
    auto pressedButtons = [](const std::vector<XEventRecorder::Event>& events) {
        std::vector<unsigned> pressed;
        for (const auto& event : events) {
            if (event.type == "button-press") pressed.push_back(event.button);
        }
        return pressed;
    };
    EXPECT_TRUE(recorder->waitFor([&](const auto& events) {
        return keyStrokes(events) == strokes && pressedButtons(events) == buttons;
    })) << ::testing::PrintToString(keyStrokes(recorder->events()))
        << ::testing::PrintToString(pressedButtons(recorder->events()));
    for (const auto& event : recorder->events()) {
        if (event.type != "button-press") continue;
        EXPECT_NEAR(event.x, 640, 3);
        EXPECT_NEAR(event.y, 360, 3);
    }

    // The host's user shows an I-beam where the pointer is; the controller's window follows.
    auto arrow = testing::currentCursorImage(controllerDisplay->display());
    ASSERT_TRUE(arrow);
    recorder->showCursor(XC_xterm);
    EXPECT_TRUE(eventually([&] { return testing::currentCursorImage(controllerDisplay->display()) != arrow; }));

    // A key held when the controller vanishes without a word goes up at the host once the
    // host gives up on its guest.
    recorder->clear();
    ASSERT_EQ(xdotool(controllerDisplay->display(), "keydown a"), 0);
    ASSERT_TRUE(recorder->waitFor([](const auto& events) { return !keyStrokes(events).empty(); }));
    ASSERT_TRUE(recorder->isKeyDown("a"));
    controller->sendSignal(SIGKILL);
    std::optional<json> ended;
    while (auto state = host->waitForEvent("guest-state")) {
        if (json::parse(*state)["state"] == "disconnected") {
            ended = json::parse(*state);
            break;
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], "media-network-timeout");
    // (The host's own auto-repeat may have typed it more than once meanwhile.)
    EXPECT_TRUE(eventually([&] { return !recorder->isKeyDown("a"); }));

    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitForExit(), 0) << host->errorText();
}

}  // namespace
}  // namespace corvessa
