#pragma once
// A sound output that pulls 48 kHz stereo float samples from one render source, as the
// controller's audio player drives it: attach the source, prepare, start on the first sound,
// stop at the end. The real backing plays through PulseAudio (PulseAudioPlayback.h); the memory
// backing here lets a test run the render side by hand.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

namespace corvessa::platform {

class AudioOutput {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;

    // Fills `frames` samples of each channel; `right` may be null (mono). Runs on the output's
    // real-time thread: no allocation, no waiting.
    using RenderBlock = std::function<void(float* left, float* right, size_t frames)>;

    virtual ~AudioOutput() = default;
    // Connects the source (replacing any earlier one) or, with an empty block, detaches it.
    virtual void setRenderBlock(RenderBlock block) = 0;
    virtual void prepare() = 0;
    // Starts playing through the system's default output; false when it cannot.
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

class MemoryAudioOutput : public AudioOutput {
public:
    void setRenderBlock(RenderBlock block) override;
    void prepare() override { prepared_ = true; }
    bool start() override;
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }

    // What a test steers: whether start succeeds, and losing the device while running.
    std::atomic<bool> startSucceeds{true};
    void loseDevice() { running_ = false; }
    bool prepared() const { return prepared_; }
    bool hasRenderBlock() const;
    int startAttempts() const { return startAttempts_; }
    // Runs the render source once, as the output's thread would; false without a source.
    bool render(float* left, float* right, size_t frames);

private:
    mutable std::mutex lock_;
    RenderBlock block_;
    std::atomic<bool> prepared_{false};
    std::atomic<bool> running_{false};
    std::atomic<int> startAttempts_{0};
};

}  // namespace corvessa::platform
