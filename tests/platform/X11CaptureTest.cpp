// The X capture against a private Xvfb: a stream asked for a frame of another aspect than the
// display gets the display letterboxed, and says where: the content rectangle and scale factor
// of each sample place the picture in the frame's pixels.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/ScreenCapture.h"
#include "support/XServerOnDisplay.h"

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;

class Samples : public CaptureStreamOutput {
public:
    void streamDidOutputSampleBuffer(const std::shared_ptr<SampleBuffer>& sample, StreamOutputType) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (sample->image && !first_) first_ = sample;
        arrived_.notify_all();
    }
    void streamDidStopWithError(const CaptureError&) override {}
    std::shared_ptr<SampleBuffer> first() {
        std::unique_lock<std::mutex> guard(lock_);
        arrived_.wait_for(guard, 20s, [this] { return first_ != nullptr; });
        return first_;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::shared_ptr<SampleBuffer> first_;
};

TEST(X11Capture, AFrameOfAnotherAspectHoldsTheDisplayLetterboxedWhereItsAttachmentsSay) {
    auto xvfb = testing::XServerOnDisplay::xvfb(1280, 1024);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::unsetenv("CORVESSA_VIRTUAL_DISPLAY");
    auto service = systemScreenCaptureService();
    // The process-wide display watch follows $DISPLAY once its earlier server (of another test)
    // is gone.
    std::vector<ShareableDisplay> displays;
    for (int i = 0; i < 200; ++i) {
        auto listed = service->shareableDisplays();
        if (auto* list = std::get_if<std::vector<ShareableDisplay>>(&listed)) displays = *list;
        if (!displays.empty() && displays[0].width == 1280 && displays[0].height == 1024) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(displays.empty());
    ASSERT_EQ(displays[0].height, 1024);

    struct Case {
        int64_t width, height;
        Rect frameContent;  // in frame pixels
    };
    const Case cases[] = {
        {1280, 720, {190, 0, 900, 720}},    // bands left and right
        {1280, 1280, {0, 128, 1280, 1024}},  // bands above and below
        {640, 512, {0, 0, 640, 512}},        // the same aspect fills the frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto samples = std::make_shared<Samples>();
        CaptureConfiguration configuration;
        configuration.width = c.width;
        configuration.height = c.height;
        configuration.pixelFormat = PixelFormat::nv12VideoRange;
        auto stream = service->makeStream(displays[0].displayID, configuration, samples);
        ASSERT_FALSE(stream->addStreamOutput(samples, StreamOutputType::screen, DispatchQueue::serial("test-capture")));
        ASSERT_FALSE(stream->startCapture());
        auto sample = samples->first();
        stream->stopCapture();
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->image->width(), c.width);
        EXPECT_EQ(sample->image->height(), c.height);
        const auto& info = sample->attachments->front();
        auto content = std::get<Rect>(info.at(SampleAttachmentKey::frameContentRect));
        double scale = std::get<double>(info.at(SampleAttachmentKey::frameScaleFactor));
        EXPECT_NEAR(content.x * scale, c.frameContent.x, 0.01);
        EXPECT_NEAR(content.y * scale, c.frameContent.y, 0.01);
        EXPECT_NEAR(content.width * scale, c.frameContent.width, 0.01);
        EXPECT_NEAR(content.height * scale, c.frameContent.height, 0.01);
    }
}

}  // namespace
}  // namespace corvessa::platform
