// The X server's displays and their capture: XRandR lists the monitors (each a CRTC showing a
// mode), MIT-SHM grabs the root window region of one into shared memory at the stream's frame
// interval, and libswscale scales and converts when the stream asks for another size or NV12.
// System audio comes from PulseAudio's default monitor when the stream asks for it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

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
#include "platform/X11Grabber.h"

namespace corvessa::platform {

std::shared_ptr<ScreenCaptureService> x11ScreenCaptureService();

namespace {

// A lost connection to the X server ends that stream, not the process.
void keepProcessOnIOError(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }
void installErrorHandler() { installX11ErrorHandlers(); }

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct Monitor {
    uint32_t id = 0;
    Rect bounds;
    double refreshRate = 0;
    bool primary = false;
};

// The monitors of the default screen; the whole screen when XRandR lists none.
std::vector<Monitor> listMonitors(Display* display) {
    std::vector<Monitor> monitors;
    Window root = DefaultRootWindow(display);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
        RROutput primary = XRRGetOutputPrimary(display, root);
        if (resources) {
            for (int i = 0; i < resources->ncrtc; ++i) {
                XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
                if (!crtc) continue;
                if (crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
                    Monitor monitor;
                    monitor.id = uint32_t(resources->crtcs[i]);
                    monitor.bounds = Rect{double(crtc->x), double(crtc->y), double(crtc->width), double(crtc->height)};
                    for (int m = 0; m < resources->nmode; ++m) {
                        const XRRModeInfo& mode = resources->modes[m];
                        if (mode.id == crtc->mode && mode.hTotal != 0 && mode.vTotal != 0) {
                            monitor.refreshRate = double(mode.dotClock) / (double(mode.hTotal) * double(mode.vTotal));
                        }
                    }
                    for (int o = 0; o < crtc->noutput; ++o) monitor.primary |= crtc->outputs[o] == primary;
                    monitors.push_back(monitor);
                }
                XRRFreeCrtcInfo(crtc);
            }
            XRRFreeScreenResources(resources);
        }
    }
    if (monitors.empty()) {
        int screen = DefaultScreen(display);
        monitors.push_back({0, Rect{0, 0, double(DisplayWidth(display, screen)), double(DisplayHeight(display, screen))}, 0, true});
    }
    bool anyPrimary = false;
    for (const auto& monitor : monitors) anyPrimary |= monitor.primary;
    if (!anyPrimary) monitors.front().primary = true;
    // The primary monitor first, as the main display leads the shareable list.
    std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    return monitors;
}

std::optional<Monitor> findMonitor(Display* display, uint32_t id) {
    for (const auto& monitor : listMonitors(display)) {
        if (monitor.id == id) return monitor;
    }
    return std::nullopt;
}

bool supportedVisual(Display* display) {
    int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    return DefaultDepth(display, screen) >= 24 && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
           visual->blue_mask == 0xFF;
}

// One shared-memory image the server writes grabs into.
struct Segment {
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    ~Segment() {
        if (image) {
            image->data = nullptr;
            XDestroyImage(image);
        }
        if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    }
};

std::shared_ptr<Segment> makeSegment(Display* display, int width, int height) {
    auto segment = std::make_shared<Segment>();
    int screen = DefaultScreen(display);
    segment->image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                     ZPixmap, nullptr, &segment->info, unsigned(width), unsigned(height));
    if (!segment->image || segment->image->bits_per_pixel != 32) return nullptr;
    size_t bytes = size_t(segment->image->bytes_per_line) * size_t(height);
    segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->info.shmid < 0) return nullptr;
    segment->info.shmaddr = static_cast<char*>(shmat(segment->info.shmid, nullptr, 0));
    // Marked for removal at once: it goes away with the last attachment, whatever happens.
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    if (segment->info.shmaddr == reinterpret_cast<char*>(-1)) return nullptr;
    segment->image->data = segment->info.shmaddr;
    segment->info.readOnly = False;
    x11LastError() = 0;
    if (!XShmAttach(display, &segment->info)) return nullptr;
    XSync(display, False);
    if (x11LastError() != 0) return nullptr;
    return segment;
}

std::shared_ptr<SampleBuffer> screenSample(std::shared_ptr<PixelBuffer> image, const Rect& bounds) {
    auto sample = std::make_shared<SampleBuffer>();
    sample->presentationTime = MediaTime::fromNanoseconds(uptimeNanoseconds());
    SampleAttachments info;
    info[SampleAttachmentKey::frameStatus] = FrameStatus::complete;
    info[SampleAttachmentKey::frameContentRect] = Rect{0, 0, bounds.width, bounds.height};
    info[SampleAttachmentKey::frameScaleFactor] = double(image->width()) / bounds.width;
    sample->image = std::move(image);
    sample->attachments = std::vector<SampleAttachments>{info};
    return sample;
}

}  // namespace

struct X11Grabber::State {
    DisplayHandle display;
    std::mutex lock;
    std::vector<std::shared_ptr<Segment>> free;
    bool closed = false;
    std::atomic<bool> connectionLost{false};
    int monitorX = 0, monitorY = 0;
    ~State() {
        {
            std::lock_guard<std::mutex> guard(lock);
            free.clear();
            closed = true;
        }
        // Closing a connection the server dropped would only fail again inside Xlib.
        if (connectionLost.load()) (void)display.release();
    }
};

std::unique_ptr<X11Grabber> X11Grabber::open(const std::optional<std::string>& displayName,
                                             std::optional<uint32_t> monitorID, int buffers, CaptureError& error) {
    installErrorHandler();
    auto state = std::make_shared<State>();
    state->display.reset(XOpenDisplay(displayName ? displayName->c_str() : nullptr));
    if (!state->display) {
        error = CaptureError{-3815, "no X display"};
        return nullptr;
    }
    Display* display = state->display.get();
    XSetIOErrorExitHandler(display, keepProcessOnIOError, &state->connectionLost);
    if (!XShmQueryExtension(display)) {
        error = CaptureError{-3801, "the X server has no MIT-SHM"};
        return nullptr;
    }
    if (!supportedVisual(display)) {
        error = CaptureError{-3801, "unsupported X visual"};
        return nullptr;
    }
    auto monitors = listMonitors(display);
    std::optional<Monitor> monitor;
    for (const auto& candidate : monitors) {
        if (!monitorID || candidate.id == *monitorID) {
            monitor = candidate;
            break;
        }
    }
    if (!monitor) {
        error = CaptureError{-3815, "display not found"};
        return nullptr;
    }
    for (int i = 0; i < std::max(buffers, 1); ++i) {
        auto segment = makeSegment(display, int(monitor->bounds.width), int(monitor->bounds.height));
        if (!segment) {
            error = CaptureError{-3801, "could not create a shared-memory image"};
            return nullptr;
        }
        state->free.push_back(segment);
    }
    state->monitorX = int(monitor->bounds.x);
    state->monitorY = int(monitor->bounds.y);
    std::unique_ptr<X11Grabber> grabber(new X11Grabber());
    grabber->state_ = std::move(state);
    grabber->bounds_ = monitor->bounds;
    return grabber;
}

X11Grabber::~X11Grabber() = default;

std::shared_ptr<PixelBuffer> X11Grabber::grab(std::optional<CaptureError>& error) {
    std::shared_ptr<Segment> segment;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->free.empty()) return nullptr;
        segment = state_->free.back();
        state_->free.pop_back();
    }
    std::weak_ptr<State> weak = state_;
    auto giveBack = [segment, weak] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->closed) state->free.push_back(segment);
    };
    x11LastError() = 0;
    Display* display = state_->display.get();
    Bool ok = state_->connectionLost.load()
                  ? False
                  : XShmGetImage(display, DefaultRootWindow(display), segment->image, state_->monitorX,
                                 state_->monitorY, AllPlanes);
    if (!ok || x11LastError() != 0 || state_->connectionLost.load()) {
        giveBack();
        error = CaptureError{-3821, "the display could not be read (X error " + std::to_string(x11LastError()) + ")"};
        return nullptr;
    }
    XImage* image = segment->image;
    return PixelBuffer::wrap(PixelFormat::bgra, image->width, image->height,
                             {{reinterpret_cast<uint8_t*>(image->data), size_t(image->bytes_per_line), image->width,
                               image->height}},
                             giveBack);
}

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
        // single grab buffer.
        auto info = x11ScreenCaptureService()->displayInfo(displayID_);
        if (!info.modePixelWidth) return CaptureError{-3815, "display not found"};
        bool direct = configuration_.pixelFormat == PixelFormat::bgra && configuration_.width == *info.modePixelWidth &&
                      configuration_.height == info.modePixelHeight;
        int depth = std::max(configuration_.queueDepth, 1);
        CaptureError error;
        grabber_ = X11Grabber::open(std::nullopt, displayID_, direct ? depth + 1 : 1, error);
        if (!grabber_) return error;
        if (!direct) {
            scaler_ = PooledImageScaler::make(PixelFormat::bgra, int64_t(grabber_->bounds().width),
                                              int64_t(grabber_->bounds().height), configuration_.pixelFormat,
                                              configuration_.width, configuration_.height, ImageScaler::Quality::smooth,
                                              depth + 1);
            if (!scaler_) return CaptureError{-3802, "unsupported stream format"};
        }
        if (configuration_.capturesAudio) {
            std::string text;
            audio_ = outputs_.startAudio(configuration_, text);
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
        if (audio_) {
            audio_->stop();
            audio_.reset();
        }
        scaler_.reset();
        grabber_.reset();
        return std::nullopt;
    }

private:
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
            if (inFlight_->load() >= configuration_.queueDepth) continue;
            std::optional<CaptureError> error;
            auto image = grabber_->grab(error);
            if (error) {
                if (auto delegate = delegate_.lock()) delegate->streamDidStopWithError(*error);
                return;
            }
            if (!image) continue;  // every buffer is still held downstream
            if (scaler_) {
                image = scaler_->convert(*image);
                if (!image) continue;
            }
            deliver(screenSample(std::move(image), grabber_->bounds()));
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
    std::unique_ptr<PulseAudioCapture> audio_;
    std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> running_{false};
    std::thread thread_;
};

class X11CaptureService : public ScreenCaptureService {
public:
    std::variant<std::vector<ShareableDisplay>, CaptureError> shareableDisplays() override {
        installErrorHandler();
        DisplayHandle display(XOpenDisplay(nullptr));
        if (!display) return std::vector<ShareableDisplay>{};
        std::vector<ShareableDisplay> displays;
        for (const auto& monitor : listMonitors(display.get())) {
            displays.push_back({monitor.id, int64_t(monitor.bounds.width), int64_t(monitor.bounds.height)});
        }
        return displays;
    }

    DisplayInfo displayInfo(uint32_t displayID) override {
        installErrorHandler();
        DisplayInfo info;
        DisplayHandle display(XOpenDisplay(nullptr));
        if (!display) return info;
        auto monitor = findMonitor(display.get(), displayID);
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
            installErrorHandler();
            DisplayHandle display(XOpenDisplay(nullptr));
            if (!display) return completion(nullptr, CaptureError{-3815, "no X display"});
            auto monitor = findMonitor(display.get(), displayID);
            if (!monitor) return completion(nullptr, CaptureError{-3815, "display not found"});
            if (!supportedVisual(display.get())) return completion(nullptr, CaptureError{-3801, "unsupported X visual"});
            int width = int(monitor->bounds.width), height = int(monitor->bounds.height);
            x11LastError() = 0;
            XImage* image = XGetImage(display.get(), DefaultRootWindow(display.get()), int(monitor->bounds.x),
                                      int(monitor->bounds.y), unsigned(width), unsigned(height), AllPlanes, ZPixmap);
            if (!image || x11LastError() != 0 || image->bits_per_pixel != 32) {
                if (image) XDestroyImage(image);
                return completion(nullptr, CaptureError{-3821, "the display could not be read"});
            }
            auto source = PixelBuffer::wrap(PixelFormat::bgra, width, height,
                                            {{reinterpret_cast<uint8_t*>(image->data), size_t(image->bytes_per_line),
                                              width, height}},
                                            [image] { XDestroyImage(image); });
            auto output = PixelBuffer::create(configuration.pixelFormat, configuration.width, configuration.height);
            auto scaler = ImageScaler::make(PixelFormat::bgra, width, height, configuration.pixelFormat,
                                            configuration.width, configuration.height, ImageScaler::Quality::smooth);
            if (!output || !scaler || scaler->convert(*source, *output) != 0) {
                return completion(nullptr, CaptureError{-3802, "invalid screenshot configuration"});
            }
            completion(screenSample(output, monitor->bounds), std::nullopt);
        }).detach();
    }
};

}  // namespace

std::shared_ptr<ScreenCaptureService> x11ScreenCaptureService() {
    static auto service = std::make_shared<X11CaptureService>();
    return service;
}

}  // namespace corvessa::platform
