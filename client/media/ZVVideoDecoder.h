#pragma once
// The controller's video decoder as the application sees it: its statistics, its backlog and
// its shutdown. Decoding and presentation arrive with the media subsystem; until then nothing is
// decoded and every counter stays zero.
#include <cstdint>
#include <functional>
#include <mutex>

namespace corvessa {

struct ZVVideoDecoderStatistics {
    uint64_t decodedFrames = 0;
    double decodeLatencyMs = 0;
    uint64_t decodeFailures = 0;
    int32_t lastDecodeStatus = 0;
    bool hardwareAcceleration = false;
    uint64_t presentedFrames = 0;
    uint64_t displayFailures = 0;
    bool compatibilityRenderer = false;
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
};

struct ZVVideoDecoderBacklog {
    uint32_t queuedFrames = 0;
    bool presenterHoldsFrame = false;
};

class ZVVideoDecoder {
public:
    // Frame decoded (width, height) and decoder capability (HEVC: 1 yes, 0 no, -1 undetermined;
    // hardware decoding available). Installed by the application before frames arrive.
    std::function<void(int32_t width, int32_t height)> onFrameDecoded;
    std::function<void(int hevcSupported, bool hardwareAvailable)> onCapability;

    ZVVideoDecoderStatistics statistics() const;
    ZVVideoDecoderBacklog backlog() const;
    // Waits for and ends decoding; later frames are refused.
    void shutdown();
    bool isShutDown() const;

private:
    mutable std::mutex lock_;
    ZVVideoDecoderStatistics statistics_;
    bool shutDown_ = false;
};

}  // namespace corvessa
