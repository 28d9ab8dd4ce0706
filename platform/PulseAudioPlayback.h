#pragma once
// One PulseAudio playback stream. The controller's sound output plays 48 kHz stereo float to the
// server's default sink; the host's microphone bridge plays into one named sink in that sink's own
// format, filling the server's buffer bytes itself. Either way the server's own thread asks for
// samples and the render block is called right there, so the playout buffer is drained on the
// sound server's callback thread.
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "platform/AudioOutput.h"
#include "platform/PulseAudioThreadedContext.h"

struct pa_stream;

namespace corvessa::platform {

class PulseAudioPlayback : public AudioOutput {
public:
    // A named sink and the interleaved format written into it (signed 16-bit or float, little-endian).
    struct DeviceTarget {
        std::string sinkName;
        bool float32 = true;
        uint32_t sampleRate = 48000;
        uint32_t channels = 2;
    };
    // Fills `bytes` bytes (whole frames) of interleaved samples in the target's format.
    using BufferRenderBlock = std::function<void(void* data, size_t bytes)>;

    explicit PulseAudioPlayback(std::string streamName = "Corvessa");
    PulseAudioPlayback(std::string streamName, DeviceTarget target, BufferRenderBlock block);
    ~PulseAudioPlayback() override;
    PulseAudioPlayback(const PulseAudioPlayback&) = delete;
    PulseAudioPlayback& operator=(const PulseAudioPlayback&) = delete;

    void setRenderBlock(RenderBlock block) override;
    void prepare() override {}
    // Connects to the server (never starting one) and opens the stream; waits at most a few
    // seconds. After a failure the server is not asked again for a second: the caller tries on
    // every packet.
    bool start() override;
    void stop() override;
    bool isRunning() const override { return running_; }
    // PulseAudio's error number of the last failed start (0 after a success).
    int lastError() const { return lastError_; }

private:
    static void onContextState(pa_context* context, void* userdata);
    static void onStreamState(pa_stream* stream, void* userdata);
    static void onWrite(pa_stream* stream, size_t bytes, void* userdata);
    void fill(pa_stream* stream, size_t bytes);
    void tearDown();

    static constexpr size_t kChunkFrames = 2048;

    const std::string streamName_;
    std::optional<DeviceTarget> target_;
    BufferRenderBlock bufferBlock_;  // fixed at construction
    int lastError_ = 0;
    PulseAudioThreadedContext pulse_;
    pa_stream* stream_ = nullptr;
    RenderBlock block_;  // under the main loop's lock once the loop runs
    std::atomic<bool> running_{false};
    std::chrono::steady_clock::time_point lastFailure_{};
    bool failedBefore_ = false;
    std::array<float, kChunkFrames> left_{};
    std::array<float, kChunkFrames> right_{};
};

}  // namespace corvessa::platform
