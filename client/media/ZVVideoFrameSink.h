#pragma once
// How the video decoder drives the presenter of its session window.
#include <cstdint>
#include <memory>
#include <optional>

#include "client/media/ZVVideoFrameScope.h"
#include "platform/VideoImage.h"

namespace corvessa {

struct ZVVideoPresenterCounters {
    uint64_t presentedFrames = 0;
    uint64_t displayFailures = 0;
    bool usesCompatibilityRenderer = false;
    int64_t frameWidth = 0;
    int64_t frameHeight = 0;
};

class ZVVideoFrameSink {
public:
    virtual ~ZVVideoFrameSink() = default;
    // A decoded picture with its presentation time (100 ns units) and the scope it was decoded
    // under. Called on the decoder's output thread.
    virtual void submit(std::shared_ptr<const platform::VideoImage> image, int64_t timestamp100ns,
                        std::optional<ZVVideoFrameScope> scope) = 0;
    // Rendering path choices; each only schedules its work on the main queue.
    virtual void setCompatibilityRenderer(bool enabled) = 0;
    virtual void setMetalRenderer(bool enabled) = 0;
    // Drops what is pending and clears the picture.
    virtual void reset() = 0;
    virtual ZVVideoPresenterCounters counters() const = 0;
    // Whether a decoded picture waits for presentation.
    virtual bool hasPendingFrame() const = 0;
};

}  // namespace corvessa
