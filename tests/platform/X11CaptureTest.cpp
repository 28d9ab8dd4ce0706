// The X capture against a private Xvfb: a stream asked for a frame of another aspect than the
// display gets the display letterboxed, and says where: the content rectangle and scale factor
// of each sample place the picture in the frame's pixels. A grab converted as it is read (band
// by band at the display's size) shows the screen and leaves the server free for other clients.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "platform/ImageScaler.h"
#include "platform/ScreenCapture.h"
#include "platform/X11Grabber.h"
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

TEST(X11Capture, AGrabConvertedAsItIsReadShowsTheScreenAndFreesTheServer) {
    for (int depth : {24, 16}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        auto xvfb = testing::XServerOnDisplay::xvfb(1920, 1080, depth);
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        Display* painter = XOpenDisplay(xvfb->display().c_str());
        ASSERT_TRUE(painter);
        // Red, green and blue stripes; the green one spans the rows where one band ends.
        struct Stripe {
            int top, rows;
            const char* colour;
        };
        for (const auto& stripe : {Stripe{0, 400, "#ff0000"}, Stripe{400, 300, "#00ff00"}, Stripe{700, 380, "#0000ff"}}) {
            XColor colour;
            Colormap map = DefaultColormap(painter, DefaultScreen(painter));
            ASSERT_TRUE(XParseColor(painter, map, stripe.colour, &colour) && XAllocColor(painter, map, &colour));
            GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
            XSetForeground(painter, gc, colour.pixel);
            XFillRectangle(painter, DefaultRootWindow(painter), gc, 0, stripe.top, 1920, unsigned(stripe.rows));
            XFreeGC(painter, gc);
        }
        XSync(painter, False);

        CaptureError error;
        auto grabber = X11Grabber::open(xvfb->display(), std::nullopt, 1, error);
        ASSERT_TRUE(grabber) << error.text;
        auto scaler = PooledImageScaler::make(grabber->pixelFormat(), 1920, 1080, PixelFormat::nv12VideoRange, 1920,
                                              1080, ImageScaler::Quality::smooth, 2);
        ASSERT_TRUE(scaler);
        std::optional<CaptureError> failure;
        auto frame = grabber->grabConverted(*scaler, failure);
        ASSERT_FALSE(failure);
        ASSERT_TRUE(frame);
        // BT.601 video range: red 82/90/240, green 145/54/34, blue 41/240/110.
        struct Probe {
            int64_t row;
            int luma, cb, cr;
        };
        for (const auto& probe : {Probe{0, 82, 90, 240}, Probe{398, 82, 90, 240}, Probe{400, 145, 54, 34},
                                  Probe{544, 145, 54, 34}, Probe{546, 145, 54, 34}, Probe{698, 145, 54, 34},
                                  Probe{700, 41, 240, 110}, Probe{1078, 41, 240, 110}}) {
            for (int64_t column : {0, 961, 1918}) {
                SCOPED_TRACE("row " + std::to_string(probe.row) + " column " + std::to_string(column));
                const uint8_t* luma = frame->baseAddress(0) + probe.row * frame->bytesPerRow(0) + column;
                const uint8_t* chroma = frame->baseAddress(1) + probe.row / 2 * frame->bytesPerRow(1) + column / 2 * 2;
                EXPECT_NEAR(luma[0], probe.luma, 2);
                EXPECT_NEAR(luma[frame->bytesPerRow(0)], probe.luma, 2);
                EXPECT_NEAR(chroma[0], probe.cb, 2);
                EXPECT_NEAR(chroma[1], probe.cr, 2);
            }
        }
        // Another client is served again once the frame is in.
        auto served = std::async(std::launch::async, [painter] { XSync(painter, False); });
        EXPECT_EQ(served.wait_for(60s), std::future_status::ready);
        grabber.reset();  // a server still held lets go with the connection
        served.get();
        XCloseDisplay(painter);
    }
}

}  // namespace
}  // namespace corvessa::platform
