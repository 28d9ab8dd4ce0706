// The two real programs, each on a private Xvfb: after the controller's parent asks for another
// stream size (ZV_SETTINGS) whose aspect differs from the host's display, the host streams the
// display letterboxed at that size, and a click in the middle of the controller's picture lands
// in the middle of the host's display.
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
using testing::XEventRecorder;

TEST(HostModeChangeEndToEnd, AClickInTheMiddleOfTheNewPictureLandsInTheMiddleOfTheDisplay) {
    auto controllerDisplay = testing::XvfbServer::start();
    auto hostDisplay = testing::XvfbServer::start(1280, 720);
    if (!controllerDisplay || !hostDisplay) GTEST_SKIP() << "Xvfb is not available";
    auto recorder = XEventRecorder::start(hostDisplay->display());
    ASSERT_TRUE(recorder);

    testing::TestHostLaunch launch;
    launch.sessionID = "mode-session";
    launch.bitrate = "2";
    launch.frameRate = "15";
    launch.refreshRate = "15";
    auto session = testing::startWindowedSession(hostDisplay->display(), controllerDisplay->display(), launch);
    ASSERT_TRUE(session);
    auto& host = session->host;
    auto& controller = session->controller;

    // The parent asks for 1024x768 (4:3) of the 16:9 display; the host starts again at that size.
    ASSERT_TRUE(controller->writeLine("ZV_SETTINGS 1024x768 30 0 0 0 2 1 0"));
    std::optional<json> allowed;
    while (auto event = host->waitForEvent("guest-allowed", 60s)) {
        allowed = json::parse(*event);
        if ((*allowed)["width"] == 1024) break;
    }
    ASSERT_TRUE(allowed) << host->errorText();
    ASSERT_EQ((*allowed)["width"], 1024);
    ASSERT_EQ((*allowed)["height"], 768);

    std::optional<testing::RgbImage> window;
    const std::string windowID =
        "$(DISPLAY=" + controllerDisplay->display() + " xdotool search --name '^Corvessa' | head -1)";
    ASSERT_TRUE(eventually([&] {
        return (window = testing::captureWindow(controllerDisplay->display(), "Corvessa")).has_value();
    }));
    ASSERT_EQ(xdotool(controllerDisplay->display(), "windowfocus --sync " + windowID), 0);
    // Some time for the controller's picture to take the new size.
    std::this_thread::sleep_for(2s);
    window = testing::captureWindow(controllerDisplay->display(), "Corvessa");
    ASSERT_TRUE(window);
    ASSERT_EQ(xdotool(controllerDisplay->display(), "mousemove --sync --window " + windowID + " " +
                                                        std::to_string(window->width / 2) + " " +
                                                        std::to_string(window->height / 2) + " click 1"),
              0);
    ASSERT_TRUE(recorder->waitFor([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& event) { return event.type == "button-press"; });
    }));
    for (const auto& event : recorder->events()) {
        if (event.type != "button-press") continue;
        EXPECT_NEAR(event.x, 640, 4);
        EXPECT_NEAR(event.y, 360, 4);
    }
    controller->sendSignal(SIGTERM);
    controller->waitForExit();
    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitForExit(), 0) << host->errorText();
}

}  // namespace
}  // namespace corvessa
