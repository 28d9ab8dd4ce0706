// The presenter between the decoder and the surface: newest picture wins, the rendering path the
// decoder chose, the surface's source size, failures and the callbacks the application counts.
#include <future>

#include <gtest/gtest.h>

#include "client/media/ZVVideoPresenter.h"
#include "common/EventLine.h"

namespace corvessa {
namespace {

using platform::PixelFormat;
using platform::VideoImage;

std::shared_ptr<const VideoImage> picture(int width, int height) {
    return VideoImage::allocate(PixelFormat::i420, width, height);
}

class VideoPresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        presenter->onFramePresented = [this] { ++presented; };
        presenter->onScopedFramePresented = [this](const std::optional<ZVVideoFrameScope>& scope) {
            scopes.push_back(scope);
        };
        presenter->onFirstFrame = [this] { ++firstFrames; };
    }
    void TearDown() override { main->shutdown(); }
    // Runs everything queued on the stand-in main queue so far.
    void settle() { main->sync([] {}); }
    // Holds the main queue until the returned promise is set.
    std::shared_ptr<std::promise<void>> hold() {
        auto gate = std::make_shared<std::promise<void>>();
        auto released = gate->get_future().share();
        main->async([released] { released.wait(); });
        return gate;
    }

    std::shared_ptr<platform::DispatchQueue> main = platform::DispatchQueue::serial("test-main");
    std::shared_ptr<ZVVideoSurfaceView> view = ZVVideoSurfaceView::make(platform::Rect{0, 0, 1280, 720});
    std::shared_ptr<ZVVideoPresenter> presenter = ZVVideoPresenter::create(view, main);
    int presented = 0;
    int firstFrames = 0;
    std::vector<std::optional<ZVVideoFrameScope>> scopes;
};

TEST_F(VideoPresenterTest, OnlyTheNewestPictureWaiting) {
    auto gate = hold();
    auto first = picture(64, 36);
    auto second = picture(64, 36);
    presenter->submit(first, 1, ZVVideoFrameScope{"r", 1});
    presenter->submit(second, 2, ZVVideoFrameScope{"r", 2});
    EXPECT_TRUE(presenter->hasPendingFrame());
    gate->set_value();
    settle();
    settle();
    EXPECT_FALSE(presenter->hasPendingFrame());
    EXPECT_EQ(presenter->counters().presentedFrames, 1u);
    EXPECT_EQ(presented, 1);
    EXPECT_EQ(view->displayLayer.contents, second);
    EXPECT_EQ(scopes, (std::vector<std::optional<ZVVideoFrameScope>>{ZVVideoFrameScope{"r", 2}}));
    EXPECT_EQ(firstFrames, 1);
}

TEST_F(VideoPresenterTest, DisplayLayerPathFlushesOnSizeChangesAndFailures) {
    presenter->setCompatibilityRenderer(false);
    presenter->submit(picture(64, 36), 1, std::nullopt);
    settle();
    EXPECT_EQ(view->displayLayer.flushes, 0u) << "the very first picture never flushes";
    EXPECT_EQ(view->sourceSize(), (ZVSize{64, 36}));
    EXPECT_EQ(view->sessionDropTarget.sourceSize, (ZVSize{64, 36}));
    EXPECT_EQ(view->viewport(), (platform::Rect{0, 0, 1280, 720}));

    presenter->submit(picture(64, 36), 2, std::nullopt);
    settle();
    EXPECT_EQ(view->displayLayer.flushes, 0u);
    presenter->submit(picture(128, 128), 3, std::nullopt);
    settle();
    EXPECT_EQ(view->displayLayer.flushes, 1u);
    EXPECT_EQ(view->sourceSize(), (ZVSize{128, 128}));
    EXPECT_EQ(view->viewport(), (platform::Rect{280, 0, 720, 720}));

    // A layer that failed to show its picture: counted, flushed, and the next picture still shows.
    view->displayLayer.failed = true;
    auto next = picture(128, 128);
    presenter->submit(next, 4, std::nullopt);
    settle();
    auto counters = presenter->counters();
    EXPECT_EQ(counters.displayFailures, 1u);
    EXPECT_EQ(counters.presentedFrames, 4u);
    EXPECT_EQ(counters.frameWidth, 128);
    EXPECT_EQ(view->displayLayer.flushes, 2u);
    EXPECT_EQ(view->displayLayer.contents, next);
    EXPECT_FALSE(counters.usesCompatibilityRenderer);
}

TEST_F(VideoPresenterTest, CompatibilityPathWithoutHardwareDecoding) {
    view->displayLayer.contents = picture(8, 8);
    presenter->setCompatibilityRenderer(true);
    presenter->setMetalRenderer(false);
    settle();
    EXPECT_TRUE(presenter->counters().usesCompatibilityRenderer);
    EXPECT_FALSE(view->compatibilityLayer.hidden);
    EXPECT_TRUE(view->displayLayer.hidden);
    EXPECT_TRUE(view->metalLayer.hidden);
    EXPECT_FALSE(view->displayLayer.contents) << "the display layer is flushed";

    auto shown = picture(32, 18);
    presenter->submit(shown, 1, std::nullopt);
    settle();
    EXPECT_EQ(view->compatibilityLayer.contents, shown);
    presenter->submit(nullptr, 2, std::nullopt);
    settle();
    EXPECT_EQ(presenter->counters().displayFailures, 1u);
    EXPECT_EQ(presenter->counters().presentedFrames, 1u);

    presenter->setCompatibilityRenderer(false);
    settle();
    EXPECT_FALSE(view->compatibilityLayer.contents);
    EXPECT_FALSE(view->displayLayer.hidden);
}

TEST_F(VideoPresenterTest, MetalIsNeverAvailableAndSaysNothing) {
    std::string written;
    setStandardOutputSinkForTesting([&](std::string_view text) { written += text; });
    presenter->setCompatibilityRenderer(false);
    presenter->setMetalRenderer(true);
    settle();
    setStandardOutputSinkForTesting(nullptr);
    EXPECT_FALSE(presenter->usesMetalRenderer());
    EXPECT_TRUE(view->metalLayer.hidden);
    EXPECT_FALSE(view->displayLayer.hidden);
    EXPECT_EQ(written, "");
}

TEST_F(VideoPresenterTest, ResetDropsThePendingPictureAndStartsOverWithAFirstFrame) {
    presenter->submit(picture(16, 16), 1, std::nullopt);
    settle();
    EXPECT_EQ(firstFrames, 1);
    auto gate = hold();
    presenter->submit(picture(16, 16), 2, std::nullopt);
    presenter->reset();
    EXPECT_FALSE(presenter->hasPendingFrame());
    gate->set_value();
    settle();
    EXPECT_EQ(presenter->counters().presentedFrames, 1u);
    EXPECT_FALSE(view->displayLayer.contents);
    presenter->submit(picture(16, 16), 3, std::nullopt);
    settle();
    EXPECT_EQ(firstFrames, 2);
}

}  // namespace
}  // namespace corvessa
