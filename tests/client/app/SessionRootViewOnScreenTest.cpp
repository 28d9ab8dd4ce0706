// The session window's root view on a private Xvfb through the SDL window: the link-status pill
// that tells about a reconnection, drawn over the picture in both languages, and the panel above
// it with rounded corners letting the picture show through.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "client/app/ZVI18n.h"
#include "client/app/ZVOverlayStyle.h"
#include "client/app/ZVSessionRootView.h"
#include "platform/NativeWindow.h"
#include "support/ScreenCapture.h"
#include "support/XvfbServer.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using platform::Rect;

bool sameColour(const uint8_t* pixel, const platform::Color& colour, int tolerance = 3) {
    auto near = [&](uint8_t value, double component) {
        return std::abs(int(value) - int(std::lround(component * 255))) <= tolerance;
    };
    return near(pixel[0], colour.red) && near(pixel[1], colour.green) && near(pixel[2], colour.blue);
}

TEST(SessionRootViewOnScreen, ReconnectingPillOverThePicture) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::setenv("SDL_RENDER_DRIVER", "software", 1);
    ::setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    auto queue = platform::DispatchQueue::serial("test-root-view");
    bool opened = false;
    queue->sync([&] { opened = platform::openNativeDisplay(); });
    ASSERT_TRUE(opened);

    auto window = std::make_shared<platform::Window>(Rect{100, 100, 1000, 700});
    window->setTitle("Root view");
    // A picture of one colour under the overlay.
    auto surface = std::make_shared<platform::View>(Rect{0, 0, 1000, 700});
    const platform::Color picture = platform::Color::rgb8(200, 120, 40);
    surface->layer().backgroundColor = picture;
    std::shared_ptr<ZVSessionRootView> root;
    std::shared_ptr<platform::NativeWindow> native;
    auto showPill = [&] {
        root->linkStatus->text = ZVI18n::localizedText("overlay.reconnectingMedia");
        root->linkStatus->setHidden(false);
        root->layout();
        root->setNeedsDisplay();
    };
    queue->sync([&] {
        root = ZVSessionRootView::make(surface);
        window->setContentView(root);
        native = platform::NativeWindow::create(window, queue);
        showPill();
        window->makeKeyAndOrderFront();
    });
    ASSERT_TRUE(native);

    Rect pill = root->linkStatus->frame();
    // The pill is 94 % of the overlay background over the picture.
    platform::Color blended{overlayBackground().red * 0.94 + picture.red * 0.06,
                            overlayBackground().green * 0.94 + picture.green * 0.06,
                            overlayBackground().blue * 0.94 + picture.blue * 0.06, 1};
    // Window rows from the top.
    int top = int(700 - pill.maxY());
    int middle = top + int(pill.height / 2);
    auto pillShown = [&](const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto shot = testing::captureWindow(xvfb->display(), "Root view");
            if (shot && testing::textLikeness(*shot, int(pill.x) + 30, top, int(pill.width) - 44, int(pill.height), text,
                                              root->linkStatus->font, overlayText(), blended) > 25) {
                return shot;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::optional<testing::RgbImage>();
    };
    auto shot = pillShown("Connection interrupted. Reconnecting…");
    ASSERT_TRUE(shot);
    // Its background, and its dot 14 points in.
    const uint8_t* background = shot->at(int(pill.x) + 6, middle);
    EXPECT_TRUE(sameColour(background, blended)) << int(background[0]) << "," << int(background[1]);
    EXPECT_TRUE(sameColour(shot->at(int(pill.x) + 18, middle), overlayStatusDot()));
    ZVI18n::selectLocale("zh-CN");
    queue->sync(showPill);
    pill = root->linkStatus->frame();
    EXPECT_TRUE(pillShown("连接中断，正在重新连接…"));
    ZVI18n::selectLocale("en-US");

    // The open panel covers the pill; its rounded corner lets the picture through.
    queue->sync([&] {
        root->panel->setHidden(false);
        root->setNeedsDisplay();
    });
    Rect panel = root->panel->frame();
    int panelTop = int(700 - panel.maxY());
    auto withPanel = [&] {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto image = testing::captureWindow(xvfb->display(), "Root view");
            if (image && sameColour(image->at(int(panel.x) + 12, panelTop + 12), overlayBackground())) return image;
            std::this_thread::sleep_for(50ms);
        }
        return std::optional<testing::RgbImage>();
    }();
    ASSERT_TRUE(withPanel);
    EXPECT_TRUE(sameColour(withPanel->at(int(panel.x), panelTop), picture));
    EXPECT_TRUE(sameColour(withPanel->at(int(pill.x) + 6, middle), overlayBackground()));

    queue->sync([&] { native->close(); });
    queue->sync([] { platform::closeNativeDisplay(); });
    queue->shutdown();
}

}  // namespace
}  // namespace corvessa
