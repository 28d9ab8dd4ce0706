#pragma once
// The one fresh frame taken when the controller resumes the video: the driver (on the encoder's
// encode queue) asks a one-shot capture for a frame of the current delivery, and hands the
// result to the encoder only while that delivery is current and its priority keyframe is still
// wanted. Tokens make every older capture's result harmless.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/media/ZVEncodeTimingTracker.h"
#include "platform/DispatchQueue.h"
#include "platform/ScreenCapture.h"

namespace corvessa {

// A one-shot capture's result: a sample, or an error (code and text).
struct ZVResumeFrameResult {
    std::shared_ptr<platform::SampleBuffer> sample;
    std::optional<platform::CaptureError> error;
};

class ZVHostResumeFrameRequest {
public:
    virtual ~ZVHostResumeFrameRequest() = default;
    virtual void start() = 0;
    virtual void cancel() = 0;
};

// Error codes of the capture's own failures.
namespace ZVHostResumeFrameCaptureError {
inline constexpr int32_t cancelled = 0;
inline constexpr int32_t timedOut = 1;
inline constexpr int32_t invalidConfiguration = 2;
inline constexpr int32_t invalidSample = 3;
}  // namespace ZVHostResumeFrameCaptureError

// One screenshot of the display, finished exactly once (a frame, an error, a time-out after
// 1 s, or a cancel); all state on its own queue, the completion on another.
class ZVHostResumeFrameCapture : public ZVHostResumeFrameRequest,
                                 public std::enable_shared_from_this<ZVHostResumeFrameCapture> {
public:
    using Completion = std::function<void(const ZVResumeFrameResult&)>;

    static std::shared_ptr<ZVHostResumeFrameCapture> make(Completion completion,
                                                          std::shared_ptr<platform::ScreenCaptureService> service,
                                                          uint32_t displayID, int64_t width, int64_t height,
                                                          uint32_t pixelFormat,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(1));
    void start() override;
    void cancel() override;

private:
    ZVHostResumeFrameCapture() = default;
    void finish(ZVResumeFrameResult result);

    std::shared_ptr<platform::ScreenCaptureService> service_;
    uint32_t displayID_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
    uint32_t pixelFormat_ = 0;
    std::chrono::milliseconds timeout_{1000};
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::DispatchQueue> completionQueue_;
    // On queue_ only.
    Completion completion_;
    bool started_ = false;
    bool finished_ = false;
};

class ZVHostResumeFrameDriver : public std::enable_shared_from_this<ZVHostResumeFrameDriver> {
public:
    struct Hooks {
        std::function<std::optional<ZVVideoDeliveryStamp>()> scope;
        std::function<bool(ZVVideoDeliveryStamp)> needsFrame;
        std::function<std::shared_ptr<ZVHostResumeFrameRequest>(std::function<void(const ZVResumeFrameResult&)>)> makeCapture;
        std::function<void(const std::shared_ptr<platform::SampleBuffer>&, ZVVideoDeliveryStamp)> deliver;
        std::function<void(const platform::CaptureError&)> failed;
    };
    enum class Step { service, cancel };

    static std::shared_ptr<ZVHostResumeFrameDriver> make(std::shared_ptr<platform::DispatchQueue> queue, Hooks hooks);

    void request();  // any thread
    void performAsync(Step step);

private:
    ZVHostResumeFrameDriver() = default;
    void requestOnQueue(ZVVideoDeliveryStamp stamp);
    void service();
    void cancel();
    void acceptResult(const ZVResumeFrameResult& result, ZVVideoDeliveryStamp stamp, uint64_t token);
    uint64_t nextToken();

    std::shared_ptr<platform::DispatchQueue> queue_;
    Hooks hooks_;
    // On queue_ only.
    std::optional<ZVVideoDeliveryStamp> pending_;
    std::shared_ptr<ZVHostResumeFrameRequest> capture_;
    uint64_t token_ = 0;
};

}  // namespace corvessa
