#pragma once
// Display capture as the host's screen encoder uses it: the list of shareable displays, a
// capture stream that delivers screen samples (and, when asked, system audio) on the queues its
// outputs name, and a one-shot screenshot. Two backings: the X server (MIT-SHM, XRandR) and an
// in-memory display (CORVESSA_VIRTUAL_DISPLAY=1) that shows a still test picture.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/SampleBuffer.h"

namespace corvessa::platform {

// A failure of a capture call: a numeric code and its text.
struct CaptureError {
    int32_t code = -1;
    std::string text;
};

struct ShareableDisplay {
    uint32_t displayID = 0;
    int64_t width = 0;   // points
    int64_t height = 0;
};

struct DisplayInfo {
    std::optional<int64_t> modePixelWidth;  // none: the display has no current mode
    int64_t modePixelHeight = 0;
    double refreshRate = 0;                 // 0 when the mode reports none
    Rect bounds;                            // global display coordinates, points
    bool isMain = false;
    ColorSpace::Ref colorSpace;
};

struct CaptureConfiguration {
    int64_t width = 0;
    int64_t height = 0;
    MediaTime minimumFrameInterval = MediaTime::make(1, 60);
    int queueDepth = 3;
    uint32_t pixelFormat = PixelFormat::bgra;
    bool showsCursor = false;
    bool capturesAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
    bool excludesCurrentProcessAudio = true;
};

enum class StreamOutputType { screen = 0, audio = 1 };

// What a running stream calls. Held weakly by the stream.
class CaptureStreamOutput {
public:
    virtual ~CaptureStreamOutput() = default;
    virtual void streamDidOutputSampleBuffer(const std::shared_ptr<SampleBuffer>& sample, StreamOutputType type) = 0;
    virtual void streamDidStopWithError(const CaptureError& error) = 0;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Samples of the type go to the output on the queue.
    virtual std::optional<CaptureError> addStreamOutput(std::weak_ptr<CaptureStreamOutput> output,
                                                        StreamOutputType type,
                                                        std::shared_ptr<DispatchQueue> queue) = 0;
    // Both wait until the stream runs or has stopped.
    virtual std::optional<CaptureError> startCapture() = 0;
    virtual std::optional<CaptureError> stopCapture() = 0;
};

class ScreenCaptureService {
public:
    virtual ~ScreenCaptureService() = default;
    virtual std::variant<std::vector<ShareableDisplay>, CaptureError> shareableDisplays() = 0;
    virtual DisplayInfo displayInfo(uint32_t displayID) = 0;
    // The stream's delegate gets streamDidStopWithError (on any thread).
    virtual std::unique_ptr<CaptureStream> makeStream(uint32_t displayID, const CaptureConfiguration& configuration,
                                                      std::weak_ptr<CaptureStreamOutput> delegate) = 0;
    // One frame of the display; the completion runs once, on any thread, with a sample or an error.
    using ScreenshotCompletion = std::function<void(std::shared_ptr<SampleBuffer>, std::optional<CaptureError>)>;
    virtual void captureScreenshot(uint32_t displayID, const CaptureConfiguration& configuration,
                                   ScreenshotCompletion completion) = 0;
    // Whether a GPU device exists that scales and converts captured frames; none here.
    virtual bool hasGPUDevice() const { return false; }
};

// The X server's capture, or the in-memory display with CORVESSA_VIRTUAL_DISPLAY=1.
std::shared_ptr<ScreenCaptureService> systemScreenCaptureService();
std::shared_ptr<ScreenCaptureService> memoryScreenCaptureService();

// A still test picture (colour bars over a gradient) in the format and size asked for.
std::shared_ptr<PixelBuffer> makeTestPicture(uint32_t pixelFormat, int64_t width, int64_t height);

}  // namespace corvessa::platform
