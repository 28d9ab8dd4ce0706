#include "host/media/ZVHostResumeFrame.h"

namespace corvessa {

std::shared_ptr<ZVHostResumeFrameCapture> ZVHostResumeFrameCapture::make(
    Completion completion, std::shared_ptr<platform::ScreenCaptureService> service, uint32_t displayID, int64_t width,
    int64_t height, uint32_t pixelFormat, std::chrono::milliseconds timeout) {
    std::shared_ptr<ZVHostResumeFrameCapture> capture(new ZVHostResumeFrameCapture());
    capture->completion_ = std::move(completion);
    capture->service_ = std::move(service);
    capture->displayID_ = displayID;
    capture->width_ = width;
    capture->height_ = height;
    capture->pixelFormat_ = pixelFormat;
    capture->timeout_ = timeout;
    capture->queue_ = platform::DispatchQueue::serial("com.corvessa.resume-capture");
    capture->completionQueue_ = platform::DispatchQueue::serial("com.corvessa.resume-capture-completion");
    return capture;
}

void ZVHostResumeFrameCapture::start() {
    auto self = shared_from_this();
    queue_->async([self] {
        if (self->started_ || self->finished_) return;
        self->started_ = true;
        if (self->width_ <= 0 || self->height_ <= 0) {
            self->finish({nullptr, platform::CaptureError{ZVHostResumeFrameCaptureError::invalidConfiguration,
                                                          "ZVHostResumeFrameCaptureError.invalidConfiguration"}});
            return;
        }
        std::weak_ptr<ZVHostResumeFrameCapture> weak = self;
        self->queue_->asyncAfter(self->timeout_, [weak] {
            if (auto capture = weak.lock()) {
                capture->finish({nullptr, platform::CaptureError{ZVHostResumeFrameCaptureError::timedOut,
                                                                 "ZVHostResumeFrameCaptureError.timedOut"}});
            }
        });
        platform::CaptureConfiguration configuration;
        configuration.width = self->width_;
        configuration.height = self->height_;
        configuration.pixelFormat = self->pixelFormat_;
        configuration.capturesAudio = false;
        configuration.queueDepth = 3;
        configuration.showsCursor = false;
        self->service_->captureScreenshot(
            self->displayID_, configuration,
            [weak](std::shared_ptr<platform::SampleBuffer> sample, std::optional<platform::CaptureError> error) {
                auto capture = weak.lock();
                if (!capture) return;
                capture->queue_->async([capture, sample, error] {
                    if (error) return capture->finish({nullptr, error});
                    if (sample && sample->valid && sample->image) return capture->finish({sample, std::nullopt});
                    capture->finish({nullptr, platform::CaptureError{ZVHostResumeFrameCaptureError::invalidSample,
                                                                     "ZVHostResumeFrameCaptureError.invalidSample"}});
                });
            });
    });
}

void ZVHostResumeFrameCapture::cancel() {
    auto self = shared_from_this();
    queue_->async([self] {
        self->finish({nullptr, platform::CaptureError{ZVHostResumeFrameCaptureError::cancelled,
                                                      "ZVHostResumeFrameCaptureError.cancelled"}});
    });
}

void ZVHostResumeFrameCapture::finish(ZVResumeFrameResult result) {
    if (finished_) return;
    finished_ = true;
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    if (completion) completionQueue_->async([completion, result] { completion(result); });
}

// --- the driver ------------------------------------------------------------------------------

std::shared_ptr<ZVHostResumeFrameDriver> ZVHostResumeFrameDriver::make(std::shared_ptr<platform::DispatchQueue> queue,
                                                                       Hooks hooks) {
    std::shared_ptr<ZVHostResumeFrameDriver> driver(new ZVHostResumeFrameDriver());
    driver->queue_ = std::move(queue);
    driver->hooks_ = std::move(hooks);
    return driver;
}

uint64_t ZVHostResumeFrameDriver::nextToken() {
    token_ = token_ + 1 == 0 ? 1 : token_ + 1;
    return token_;
}

void ZVHostResumeFrameDriver::request() {
    auto stamp = hooks_.scope();
    if (!stamp) return;
    std::weak_ptr<ZVHostResumeFrameDriver> weak = weak_from_this();
    queue_->async([weak, stamp = *stamp] {
        if (auto self = weak.lock()) self->requestOnQueue(stamp);
    });
}

void ZVHostResumeFrameDriver::requestOnQueue(ZVVideoDeliveryStamp stamp) {
    auto current = hooks_.scope();
    if (!current || !(*current == stamp) || !hooks_.needsFrame(stamp)) return;
    if (pending_ && *pending_ == stamp) return;
    cancel();
    pending_ = stamp;
    service();
}

void ZVHostResumeFrameDriver::performAsync(Step step) {
    std::weak_ptr<ZVHostResumeFrameDriver> weak = weak_from_this();
    queue_->async([weak, step] {
        auto self = weak.lock();
        if (!self) return;
        if (step == Step::service) self->service();
        else self->cancel();
    });
}

void ZVHostResumeFrameDriver::service() {
    if (!pending_) return;
    auto current = hooks_.scope();
    if (!current || !(*current == *pending_) || !hooks_.needsFrame(*pending_)) {
        cancel();
        return;
    }
    if (capture_) return;
    uint64_t token = nextToken();
    std::weak_ptr<ZVHostResumeFrameDriver> weak = weak_from_this();
    ZVVideoDeliveryStamp stamp = *pending_;
    auto capture = hooks_.makeCapture([weak, stamp, token](const ZVResumeFrameResult& result) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, result, stamp, token] {
            if (auto driver = weak.lock()) driver->acceptResult(result, stamp, token);
        });
    });
    if (!capture) return;  // no compression session yet: the next service tries again
    capture_ = capture;
    capture->start();
}

void ZVHostResumeFrameDriver::cancel() {
    nextToken();
    pending_.reset();
    if (capture_) {
        auto capture = std::move(capture_);
        capture_.reset();
        capture->cancel();
    }
}

void ZVHostResumeFrameDriver::acceptResult(const ZVResumeFrameResult& result, ZVVideoDeliveryStamp stamp,
                                           uint64_t token) {
    if (token != token_ || !pending_ || !(*pending_ == stamp) || !capture_) return;
    capture_.reset();
    pending_.reset();
    nextToken();
    auto current = hooks_.scope();
    if (!current || !(*current == stamp) || !hooks_.needsFrame(stamp)) return;
    if (result.error) {
        hooks_.failed(*result.error);
    } else if (result.sample) {
        hooks_.deliver(result.sample, stamp);
    }
}

}  // namespace corvessa
