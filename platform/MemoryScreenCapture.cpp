// The in-memory display: one 1920x1080 display showing a still test picture. Its stream sends
// the picture at the frame interval for its first second (as a screen that has just been shown)
// and then, as a capture service does for a screen that does not change, an idle sample (no
// image) every second. Screenshots give the picture at once.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/CaptureStreamOutputs.h"
#include "platform/Clock.h"
#include "platform/Display.h"
#include "platform/ImageScaler.h"
#include "platform/PulseAudioCapture.h"
#include "platform/ScreenCapture.h"

namespace corvessa::platform {

std::shared_ptr<ScreenCaptureService> x11ScreenCaptureService();

namespace {

constexpr uint32_t kMemoryDisplayID = 1;
constexpr int64_t kMemoryWidth = 1920;
constexpr int64_t kMemoryHeight = 1080;

// The still picture of a format and size, drawn once: drawing and converting a full screen pixel
// by pixel takes long enough on a loaded machine to outlast a one-shot capture's time limit. The
// picture is only ever read, as every frame of a stream already shares one.
std::shared_ptr<PixelBuffer> stillPicture(uint32_t pixelFormat, int64_t width, int64_t height) {
    static std::mutex lock;
    static std::map<std::tuple<uint32_t, int64_t, int64_t>, std::shared_ptr<PixelBuffer>> drawn;
    std::lock_guard<std::mutex> guard(lock);
    auto& picture = drawn[{pixelFormat, width, height}];
    if (!picture) picture = makeTestPicture(pixelFormat, width, height);
    return picture;
}

std::shared_ptr<SampleBuffer> screenSample(std::shared_ptr<PixelBuffer> image, int64_t status) {
    auto sample = std::make_shared<SampleBuffer>();
    sample->presentationTime = MediaTime::fromNanoseconds(uptimeNanoseconds());
    SampleAttachments info;
    info[SampleAttachmentKey::frameStatus] = status;
    if (image) {
        info[SampleAttachmentKey::frameContentRect] = Rect{0, 0, double(kMemoryWidth), double(kMemoryHeight)};
        info[SampleAttachmentKey::frameScaleFactor] = double(image->width()) / double(kMemoryWidth);
    }
    sample->image = std::move(image);
    sample->attachments = std::vector<SampleAttachments>{info};
    return sample;
}

class MemoryStream : public CaptureStream {
public:
    MemoryStream(CaptureConfiguration configuration, std::weak_ptr<CaptureStreamOutput> delegate)
        : configuration_(configuration), delegate_(std::move(delegate)) {}
    ~MemoryStream() override { stopCapture(); }

    std::optional<CaptureError> addStreamOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<DispatchQueue> queue) override {
        outputs_.add(std::move(output), type, std::move(queue));
        return std::nullopt;
    }

    std::optional<CaptureError> startCapture() override {
        if (configuration_.capturesAudio) {
            // The machine's sound is real even when its display is not.
            std::string error;
            audio_ = outputs_.startAudio(configuration_, error);
            if (!audio_) return CaptureError{-3805, error};
        }
        auto picture = stillPicture(configuration_.pixelFormat, configuration_.width, configuration_.height);
        if (!picture) return CaptureError{-1, "invalid capture configuration"};
        running_ = std::make_shared<std::atomic<bool>>(true);
        timerQueue_ = DispatchQueue::serial("com.corvessa.memory-capture");
        double seconds = configuration_.minimumFrameInterval.seconds();
        auto interval = std::chrono::nanoseconds(int64_t((seconds > 0 ? seconds : 1.0 / 60) * 1e9));
        scheduleFrames(picture, interval, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        return std::nullopt;
    }

    std::optional<CaptureError> stopCapture() override {
        if (audio_) audio_->stop();
        if (running_) running_->store(false);
        if (timerQueue_) timerQueue_->shutdown();
        return std::nullopt;
    }

private:
    void deliver(std::shared_ptr<SampleBuffer> sample) {
        if (!outputs_.screenQueue) return;
        auto output = outputs_.screen;
        auto running = running_;
        outputs_.screenQueue->async([output, running, sample] {
            if (!running->load()) return;
            if (auto target = output.lock()) target->streamDidOutputSampleBuffer(sample, StreamOutputType::screen);
        });
    }

    void scheduleFrames(std::shared_ptr<PixelBuffer> picture, std::chrono::nanoseconds interval,
                        std::chrono::steady_clock::time_point until) {
        if (std::chrono::steady_clock::now() >= until) return scheduleIdle();
        deliver(screenSample(picture, FrameStatus::complete));
        auto running = running_;
        timerQueue_->asyncAfter(interval, [this, running, picture, interval, until] {
            if (running->load()) scheduleFrames(picture, interval, until);
        });
    }

    void scheduleIdle() {
        auto running = running_;
        timerQueue_->asyncAfter(std::chrono::seconds(1), [this, running] {
            if (!running->load()) return;
            deliver(screenSample(nullptr, FrameStatus::idle));
            scheduleIdle();
        });
    }

    CaptureConfiguration configuration_;
    std::weak_ptr<CaptureStreamOutput> delegate_;
    CaptureStreamOutputs outputs_;
    std::unique_ptr<PulseAudioCapture> audio_;
    std::shared_ptr<DispatchQueue> timerQueue_;
    std::shared_ptr<std::atomic<bool>> running_;
};

class MemoryCaptureService : public ScreenCaptureService {
public:
    std::variant<std::vector<ShareableDisplay>, CaptureError> shareableDisplays() override {
        return std::vector<ShareableDisplay>{{kMemoryDisplayID, kMemoryWidth, kMemoryHeight}};
    }

    DisplayInfo displayInfo(uint32_t displayID) override {
        DisplayInfo info;
        if (displayID != kMemoryDisplayID) return info;
        info.modePixelWidth = kMemoryWidth;
        info.modePixelHeight = kMemoryHeight;
        info.refreshRate = 60;
        info.bounds = Rect{0, 0, double(kMemoryWidth), double(kMemoryHeight)};
        info.isMain = true;
        info.colorSpace = ColorSpace::sRGB();
        return info;
    }

    std::unique_ptr<CaptureStream> makeStream(uint32_t, const CaptureConfiguration& configuration,
                                              std::weak_ptr<CaptureStreamOutput> delegate) override {
        return std::make_unique<MemoryStream>(configuration, std::move(delegate));
    }

    void captureScreenshot(uint32_t, const CaptureConfiguration& configuration, ScreenshotCompletion completion) override {
        auto picture = stillPicture(configuration.pixelFormat, configuration.width, configuration.height);
        std::thread([picture, completion = std::move(completion)] {
            if (!picture) return completion(nullptr, CaptureError{-1, "invalid capture configuration"});
            completion(screenSample(picture, FrameStatus::complete), std::nullopt);
        }).detach();
    }
};

}  // namespace

std::shared_ptr<PixelBuffer> makeTestPicture(uint32_t pixelFormat, int64_t width, int64_t height) {
    auto bgra = PixelBuffer::create(PixelFormat::bgra, width, height);
    if (!bgra) return nullptr;
    static const uint8_t bars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                       {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};
    for (int64_t y = 0; y < height; ++y) {
        uint8_t* row = bgra->baseAddress() + size_t(y) * bgra->bytesPerRow();
        for (int64_t x = 0; x < width; ++x) {
            uint8_t* pixel = row + x * 4;
            if (y < height / 2) {
                const uint8_t* bar = bars[std::min<int64_t>(x * 8 / width, 7)];
                pixel[0] = bar[0], pixel[1] = bar[1], pixel[2] = bar[2];
            } else {
                uint8_t level = uint8_t(x * 255 / std::max<int64_t>(width - 1, 1));
                pixel[0] = level, pixel[1] = uint8_t(255 - level), pixel[2] = uint8_t(y * 255 / height);
            }
            pixel[3] = 255;
        }
    }
    if (pixelFormat == PixelFormat::bgra) return bgra;
    auto converted = PixelBuffer::create(pixelFormat, width, height);
    auto scaler = ImageScaler::make(PixelFormat::bgra, width, height, pixelFormat, width, height, ImageScaler::Quality::fast);
    if (!converted || !scaler || scaler->convert(*bgra, *converted) != 0) return nullptr;
    return converted;
}

std::shared_ptr<ScreenCaptureService> memoryScreenCaptureService() {
    static auto service = std::make_shared<MemoryCaptureService>();
    return service;
}

std::shared_ptr<ScreenCaptureService> systemScreenCaptureService() {
    if (virtualDisplaySelected()) return memoryScreenCaptureService();
    return x11ScreenCaptureService();
}

}  // namespace corvessa::platform
