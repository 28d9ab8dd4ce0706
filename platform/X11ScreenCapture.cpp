// The X server's displays and their capture: the display watch keeps the monitors XRandR lists
// (each a CRTC showing a mode), MIT-SHM grabs the root window region of one into shared memory
// at the stream's frame interval while X Damage says something was drawn (an idle status
// otherwise), and libswscale scales and converts when the stream asks for another size or NV12.
// A monitor that changes size stops the stream with an error, as a lost server does, so its
// owner starts a new one at the new size. System audio comes from PulseAudio's default monitor
// when the stream asks for it; sound that stops stops the stream the same way.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/CaptureStreamOutputs.h"
#include "platform/Clock.h"
#include "platform/ImageScaler.h"
#include "platform/PulseAudioCapture.h"
#include "platform/ScreenCapture.h"
#include "platform/X11Errors.h"
#include "platform/X11DisplayWatch.h"
#include "platform/X11Grabber.h"

namespace corvessa::platform {

std::shared_ptr<ScreenCaptureService> x11ScreenCaptureService();

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

using Monitor = X11Monitor;

std::vector<Monitor> listMonitors() { return X11DisplayWatch::shared().monitors(); }

std::optional<Monitor> findMonitor(uint32_t id) {
    for (const auto& monitor : listMonitors()) {
        if (monitor.id == id) return monitor;
    }
    return std::nullopt;
}

// A frame of the display: the picture fills `placement` of the image (all of it when none), the
// content rectangle says where in display points scaled by the factor (frame pixels per point).
std::shared_ptr<SampleBuffer> screenSample(std::shared_ptr<PixelBuffer> image, const Rect& bounds,
                                           std::optional<ImagePlacement> placement = std::nullopt) {
    auto sample = std::make_shared<SampleBuffer>();
    sample->presentationTime = MediaTime::fromNanoseconds(uptimeNanoseconds());
    ImagePlacement place = placement.value_or(ImagePlacement{0, 0, image->width(), image->height()});
    const double scale = double(place.width) / bounds.width;
    SampleAttachments info;
    info[SampleAttachmentKey::frameStatus] = FrameStatus::complete;
    info[SampleAttachmentKey::frameContentRect] =
        Rect{double(place.x) / scale, double(place.y) / scale, bounds.width, double(place.height) / scale};
    info[SampleAttachmentKey::frameScaleFactor] = scale;
    sample->image = std::move(image);
    sample->attachments = std::vector<SampleAttachments>{info};
    return sample;
}

// Nothing changed on the display since the last frame: a status without a picture.
std::shared_ptr<SampleBuffer> idleSample() {
    auto sample = std::make_shared<SampleBuffer>();
    sample->presentationTime = MediaTime::fromNanoseconds(uptimeNanoseconds());
    SampleAttachments info;
    info[SampleAttachmentKey::frameStatus] = FrameStatus::idle;
    sample->attachments = std::vector<SampleAttachments>{info};
    return sample;
}

}  // namespace

namespace {

class X11Stream : public CaptureStream {
public:
    X11Stream(uint32_t displayID, CaptureConfiguration configuration, std::weak_ptr<CaptureStreamOutput> delegate)
        : displayID_(displayID), configuration_(configuration), delegate_(std::move(delegate)) {}
    ~X11Stream() override { stopCapture(); }

    std::optional<CaptureError> addStreamOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<DispatchQueue> queue) override {
        outputs_.add(std::move(output), type, std::move(queue));
        return std::nullopt;
    }

    std::optional<CaptureError> startCapture() override {
        if (configuration_.width < 1 || configuration_.height < 1) return CaptureError{-3802, "invalid stream size"};
        // Probe the monitor's size first: a grab at that size goes straight into buffers handed
        // on (one more than the stream may hold); any other size or format is converted from a
        // single grab buffer, the picture keeping its aspect inside the stream's frame.
        auto info = x11ScreenCaptureService()->displayInfo(displayID_);
        if (!info.modePixelWidth) return CaptureError{-3815, "display not found"};
        bool direct = configuration_.pixelFormat == PixelFormat::bgra && configuration_.width == *info.modePixelWidth &&
                      configuration_.height == info.modePixelHeight;
        int depth = std::max(configuration_.queueDepth, 1);
        CaptureError error;
        // Listening before the grabber reads the layout: a change in between is not missed.
        auto changed = layoutChanged_;
        watchToken_ = X11DisplayWatch::shared().addListener([changed] { changed->store(true); });
        grabber_ = X11Grabber::open(std::nullopt, displayID_, direct ? depth + 1 : 1, error);
        if (!grabber_) return error;
        const Rect bounds = grabber_->bounds();
        if (direct && grabber_->pixelFormat() != PixelFormat::bgra) direct = false;
        if (!direct) {
            placement_ = aspectFitPlacement(int64_t(bounds.width), int64_t(bounds.height), configuration_.width,
                                            configuration_.height);
            scaler_ = PooledImageScaler::make(grabber_->pixelFormat(), int64_t(bounds.width), int64_t(bounds.height),
                                              configuration_.pixelFormat, configuration_.width, configuration_.height,
                                              ImageScaler::Quality::smooth, depth + 1, placement_);
            if (!scaler_) return CaptureError{-3802, "unsupported stream format"};
        }
        if (configuration_.capturesAudio) {
            std::string text;
            std::weak_ptr<CaptureStreamOutput> delegate = delegate_;
            auto stopped = stopReported_;
            // Sound that stops (its server went away) stops the stream as a lost display does,
            // so the owner's restart brings it back.
            audio_ = outputs_.startAudio(configuration_, text, [delegate, stopped](const std::string& reason) {
                if (stopped->exchange(true)) return;
                if (auto target = delegate.lock()) target->streamDidStopWithError(CaptureError{-3805, reason});
            });
            if (!audio_) return CaptureError{-3805, text};
        }
        running_ = true;
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

    std::optional<CaptureError> stopCapture() override {
        running_ = false;
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
        if (watchToken_) {
            X11DisplayWatch::shared().removeListener(*watchToken_);
            watchToken_.reset();
        }
        stopReported_->store(true);
        if (audio_) {
            audio_->stop();
            audio_.reset();
        }
        scaler_.reset();
        grabber_.reset();
        return std::nullopt;
    }

private:
    // A display that changed size or went away since the grabber was made, in words.
    std::optional<std::string> layoutChange() {
        auto monitor = findMonitor(displayID_);
        const Rect& bounds = grabber_->bounds();
        // XRandR may list the screen under another CRTC after the change.
        if (!monitor) {
            auto monitors = listMonitors();
            if (monitors.empty()) return "the display went away";
            monitor = monitors.front();
        }
        if (monitor->bounds.x == bounds.x && monitor->bounds.y == bounds.y && monitor->bounds.width == bounds.width &&
            monitor->bounds.height == bounds.height) {
            return std::nullopt;
        }
        auto size = [](const Rect& rect) {
            return std::to_string(int64_t(rect.width)) + "x" + std::to_string(int64_t(rect.height));
        };
        return "the display changed from " + size(bounds) + " to " + size(monitor->bounds);
    }

    void stopWithError(const CaptureError& error) {
        if (stopReported_->exchange(true)) return;  // the sound already reported the stop
        if (auto delegate = delegate_.lock()) delegate->streamDidStopWithError(error);
    }

    void run() {
        setCurrentThreadName("com.corvessa.x11-capture");
        double seconds = configuration_.minimumFrameInterval.seconds();
        auto interval = std::chrono::nanoseconds(int64_t((seconds > 0 ? seconds : 1.0 / 60) * 1e9));
        auto next = std::chrono::steady_clock::now();
        while (running_.load()) {
            std::this_thread::sleep_until(next);
            next += interval;
            auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;  // a slow grab skips ticks instead of bursting
            if (layoutChanged_->exchange(false)) {
                if (auto change = layoutChange()) return stopWithError(CaptureError{-3815, *change});
            }
            if (inFlight_->load() >= configuration_.queueDepth) continue;
            // Nothing drawn since the last frame: the stream says so instead of sending it again.
            if (!grabber_->takeDamage()) {
                deliver(idleSample());
                continue;
            }
            std::optional<CaptureError> error;
            auto image = scaler_ ? grabber_->grabConverted(*scaler_, error) : grabber_->grab(error);
            if (error) return stopWithError(*error);
            if (!image) continue;  // every buffer is still held downstream
            if (scaler_) {
                deliver(screenSample(std::move(image), grabber_->bounds(), placement_));
            } else {
                deliver(screenSample(std::move(image), grabber_->bounds()));
            }
        }
    }

    void deliver(std::shared_ptr<SampleBuffer> sample) {
        if (!outputs_.screenQueue) return;
        auto counter = inFlight_;
        counter->fetch_add(1);
        auto output = outputs_.screen;
        outputs_.screenQueue->async([output, sample, counter] {
            if (auto target = output.lock()) target->streamDidOutputSampleBuffer(sample, StreamOutputType::screen);
            counter->fetch_sub(1);
        });
    }

    const uint32_t displayID_;
    const CaptureConfiguration configuration_;
    std::weak_ptr<CaptureStreamOutput> delegate_;
    CaptureStreamOutputs outputs_;
    std::unique_ptr<X11Grabber> grabber_;
    std::unique_ptr<PooledImageScaler> scaler_;
    std::optional<ImagePlacement> placement_;
    std::unique_ptr<PulseAudioCapture> audio_;
    std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> layoutChanged_ = std::make_shared<std::atomic<bool>>(false);
    // Set once the stream reported its stop (or was stopped): one report at most.
    std::shared_ptr<std::atomic<bool>> stopReported_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<uint64_t> watchToken_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class X11CaptureService : public ScreenCaptureService {
public:
    std::variant<std::vector<ShareableDisplay>, CaptureError> shareableDisplays() override {
        std::vector<ShareableDisplay> displays;
        for (const auto& monitor : listMonitors()) {
            displays.push_back({monitor.id, int64_t(monitor.bounds.width), int64_t(monitor.bounds.height)});
        }
        return displays;
    }

    DisplayInfo displayInfo(uint32_t displayID) override {
        DisplayInfo info;
        auto monitor = findMonitor(displayID);
        if (!monitor) return info;
        info.modePixelWidth = int64_t(monitor->bounds.width);
        info.modePixelHeight = int64_t(monitor->bounds.height);
        info.refreshRate = monitor->refreshRate;
        info.bounds = monitor->bounds;
        info.isMain = monitor->primary;
        // X keeps no colour profile of its own: its pixels are taken as sRGB.
        info.colorSpace = ColorSpace::sRGB();
        return info;
    }

    std::unique_ptr<CaptureStream> makeStream(uint32_t displayID, const CaptureConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamOutput> delegate) override {
        return std::make_unique<X11Stream>(displayID, configuration, std::move(delegate));
    }

    void captureScreenshot(uint32_t displayID, const CaptureConfiguration& configuration,
                           ScreenshotCompletion completion) override {
        std::thread([displayID, configuration, completion = std::move(completion)] {
            installX11ErrorHandlers();
            DisplayHandle display(XOpenDisplay(nullptr));
            if (!display) return completion(nullptr, CaptureError{-3815, "no X display"});
            auto monitor = findMonitor(displayID);
            if (!monitor) return completion(nullptr, CaptureError{-3815, "display not found"});
            std::string reason;
            auto format = x11VisualFormat(display.get(), reason);
            if (!format) return completion(nullptr, CaptureError{-3801, reason});
            int width = int(monitor->bounds.width), height = int(monitor->bounds.height);
            x11LastError() = 0;
            XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), int(monitor->bounds.x),
                                      int(monitor->bounds.y), unsigned(width), unsigned(height), AllPlanes, ZPixmap);
            if (!image || x11LastError() != 0) {
                if (image) XDestroyImage(image);
                return completion(nullptr, CaptureError{-3821, "the display could not be read"});
            }
            auto source = PixelBuffer::wrap(*format, width, height,
                                            {{reinterpret_cast<uint8_t*>(image->data), size_t(image->bytes_per_line),
                                              width, height}},
                                            [image] { XDestroyImage(image); });
            auto placement = aspectFitPlacement(width, height, configuration.width, configuration.height);
            auto output = PixelBuffer::create(configuration.pixelFormat, configuration.width, configuration.height);
            auto scaler = ImageScaler::make(*format, width, height, configuration.pixelFormat, configuration.width,
                                            configuration.height, ImageScaler::Quality::smooth, placement);
            if (!output || !scaler || scaler->convert(*source, *output) != 0) {
                return completion(nullptr, CaptureError{-3802, "invalid screenshot configuration"});
            }
            completion(screenSample(output, monitor->bounds, placement), std::nullopt);
        }).detach();
    }
};

}  // namespace

std::shared_ptr<ScreenCaptureService> x11ScreenCaptureService() {
    static auto service = std::make_shared<X11CaptureService>();
    return service;
}

}  // namespace corvessa::platform
