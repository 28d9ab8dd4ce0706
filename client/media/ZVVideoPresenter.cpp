#include "client/media/ZVVideoPresenter.h"

#include <cmath>

namespace corvessa {

std::shared_ptr<ZVVideoPresenter> ZVVideoPresenter::create(std::shared_ptr<ZVVideoSurfaceView> view,
                                                           std::shared_ptr<platform::DispatchQueue> mainQueue) {
    return std::shared_ptr<ZVVideoPresenter>(new ZVVideoPresenter(std::move(view), std::move(mainQueue)));
}

void ZVVideoPresenter::onMain(std::function<void(ZVVideoPresenter&)> work) {
    std::weak_ptr<ZVVideoPresenter> weak = weak_from_this();
    mainQueue_->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void ZVVideoPresenter::submit(std::shared_ptr<const platform::VideoImage> image, int64_t timestamp100ns,
                              std::optional<ZVVideoFrameScope> scope) {
    {
        std::lock_guard<std::mutex> guard(pendingFrameLock_);
        // A picture replaced before the main queue took it is never drawn.
        pendingFrame_ = PendingFrame{std::move(image), timestamp100ns, std::move(scope)};
        if (presentationScheduled_) return;
        presentationScheduled_ = true;
    }
    onMain([](ZVVideoPresenter& self) { self.presentPending(); });
}

void ZVVideoPresenter::presentPending() {
    PendingFrame frame;
    {
        std::lock_guard<std::mutex> guard(pendingFrameLock_);
        if (!pendingFrame_) {
            presentationScheduled_ = false;
            return;
        }
        frame = std::move(*pendingFrame_);
        pendingFrame_.reset();
    }
    // The Metal path needs a Metal device, which this platform does not have (see
    // setMetalRenderer): pictures go to the compatibility or the display layer.
    ZVSize previous = currentDimensions_;
    int width = frame.image ? frame.image->width() : 0;
    int height = frame.image ? frame.image->height() : 0;
    if (frame.image && !(ZVSize{double(width), double(height)} == currentDimensions_)) updateDimensions(width, height);
    bool compatibility;
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        compatibility = usesCompatibilityRenderer_;
    }
    if (compatibility) {
        if (!frame.image) {
            std::lock_guard<std::mutex> guard(statsLock_);
            ++displayFailures_;
        } else {
            view_->compatibilityLayer.contents = frame.image;
            finishPresentation(frame);
        }
    } else if (frame.image) {
        ZVVideoLayer& layer = view_->displayLayer;
        bool failed = layer.failed;
        auto known = [](double value) { return std::lround(value) >= 1; };
        bool sizeChanged = known(previous.width) && known(previous.height) &&
                           !(previous == ZVSize{double(width), double(height)});
        if (failed) {
            std::lock_guard<std::mutex> guard(statsLock_);
            ++displayFailures_;
        }
        if (layer.requiresFlushToResumeDecoding || failed || sizeChanged) layer.flushAndRemoveImage();
        layer.contents = frame.image;
        finishPresentation(frame);
    }
    scheduleNextPresentation();
}

void ZVVideoPresenter::finishPresentation(const PendingFrame& frame) {
    view_->setNeedsDisplay();
    recordPresented(frame.image->width(), frame.image->height());
    if (onScopedFramePresented) onScopedFramePresented(frame.scope);
    if (firstFrame_) {
        firstFrame_ = false;
        if (onFirstFrame) onFirstFrame();
    }
}

void ZVVideoPresenter::scheduleNextPresentation() {
    {
        std::lock_guard<std::mutex> guard(pendingFrameLock_);
        if (!pendingFrame_) {
            presentationScheduled_ = false;
            return;
        }
    }
    onMain([](ZVVideoPresenter& self) { self.presentPending(); });
}

void ZVVideoPresenter::updateDimensions(int width, int height) {
    ZVSize size{double(width), double(height)};
    currentDimensions_ = size;
    view_->setSourceSize(size);
    view_->sessionDropTarget.sourceSize = size;
    // The viewport follows at once, so input and drops map against the new picture.
    view_->layoutSubtreeIfNeeded();
}

void ZVVideoPresenter::recordPresented(int width, int height) {
    {
        std::lock_guard<std::mutex> guard(statsLock_);
        ++presentedFrames_;
        frameWidth_ = width;
        frameHeight_ = height;
    }
    if (onFramePresented) onFramePresented();
}

void ZVVideoPresenter::setCompatibilityRenderer(bool enabled) {
    onMain([enabled](ZVVideoPresenter& self) {
        {
            std::lock_guard<std::mutex> guard(self.statsLock_);
            self.usesCompatibilityRenderer_ = enabled;
        }
        self.usesMetalRenderer_ = false;
        auto& view = *self.view_;
        view.metalLayer.hidden = true;
        view.compatibilityLayer.hidden = !enabled;
        view.displayLayer.hidden = enabled;
        if (enabled) {
            view.displayLayer.flushAndRemoveImage();
        } else {
            view.compatibilityLayer.contents.reset();
        }
        view.setNeedsDisplay();
    });
}

void ZVVideoPresenter::setMetalRenderer(bool enabled) {
    onMain([enabled](ZVVideoPresenter& self) {
        (void)enabled;
        // Metal rendering needs a Metal device and command queue; this platform has neither, so
        // no renderer can be made, the current path stays and no "video-renderer" line is written.
        self.usesMetalRenderer_ = false;
        self.view_->metalLayer.hidden = true;
    });
}

void ZVVideoPresenter::reset() {
    {
        std::lock_guard<std::mutex> guard(pendingFrameLock_);
        ++presentationGeneration_;
        pendingFrame_.reset();
    }
    onMain([](ZVVideoPresenter& self) {
        auto& view = *self.view_;
        view.displayLayer.flushAndRemoveImage();
        view.compatibilityLayer.contents.reset();
        view.metalLayer.hidden = true;
        self.firstFrame_ = true;
        view.setNeedsDisplay();
    });
}

ZVVideoPresenterCounters ZVVideoPresenter::counters() const {
    std::lock_guard<std::mutex> guard(statsLock_);
    return ZVVideoPresenterCounters{presentedFrames_, displayFailures_, usesCompatibilityRenderer_, frameWidth_,
                                    frameHeight_};
}

bool ZVVideoPresenter::hasPendingFrame() const {
    std::lock_guard<std::mutex> guard(pendingFrameLock_);
    return pendingFrame_.has_value();
}

}  // namespace corvessa
