#pragma once
// Shows the decoder's pictures in the session's video surface: a latest-picture-wins mailbox in
// front of the main queue (only the newest picture waits, at most one presentation is scheduled
// at a time), the rendering path the decoder chose, the surface's source size kept in step with
// the video, and counters and callbacks for the application.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/media/ZVVideoFrameSink.h"
#include "client/media/ZVVideoSurfaceView.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

class ZVVideoPresenter : public ZVVideoFrameSink, public std::enable_shared_from_this<ZVVideoPresenter> {
public:
    // mainQueue: where the view is touched (the application's main queue).
    static std::shared_ptr<ZVVideoPresenter> create(std::shared_ptr<ZVVideoSurfaceView> view,
                                                    std::shared_ptr<platform::DispatchQueue> mainQueue);

    // Main queue. First frame: the first one presented after construction or a reset.
    std::function<void()> onFirstFrame;
    std::function<void()> onFramePresented;
    std::function<void(const std::optional<ZVVideoFrameScope>&)> onScopedFramePresented;

    void submit(std::shared_ptr<const platform::VideoImage> image, int64_t timestamp100ns,
                std::optional<ZVVideoFrameScope> scope) override;
    void setCompatibilityRenderer(bool enabled) override;
    void setMetalRenderer(bool enabled) override;
    void reset() override;
    ZVVideoPresenterCounters counters() const override;
    bool hasPendingFrame() const override;

    bool usesMetalRenderer() const { return usesMetalRenderer_; }  // main queue

private:
    struct PendingFrame {
        std::shared_ptr<const platform::VideoImage> image;
        int64_t timestamp100ns = 0;
        std::optional<ZVVideoFrameScope> scope;
    };

    ZVVideoPresenter(std::shared_ptr<ZVVideoSurfaceView> view, std::shared_ptr<platform::DispatchQueue> mainQueue)
        : view_(std::move(view)), mainQueue_(std::move(mainQueue)) {}
    void onMain(std::function<void(ZVVideoPresenter&)> work);
    void presentPending();
    void scheduleNextPresentation();
    void updateDimensions(int width, int height);
    void recordPresented(int width, int height);
    void finishPresentation(const PendingFrame& frame);

    const std::shared_ptr<ZVVideoSurfaceView> view_;
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;

    // Main queue only.
    bool firstFrame_ = true;
    ZVSize currentDimensions_;
    bool usesMetalRenderer_ = false;

    mutable std::mutex pendingFrameLock_;
    std::optional<PendingFrame> pendingFrame_;
    bool presentationScheduled_ = false;
    uint64_t presentationGeneration_ = 0;

    mutable std::mutex statsLock_;
    bool usesCompatibilityRenderer_ = false;
    uint64_t presentedFrames_ = 0;
    uint64_t displayFailures_ = 0;
    int64_t frameWidth_ = 0;
    int64_t frameHeight_ = 0;
};

}  // namespace corvessa
