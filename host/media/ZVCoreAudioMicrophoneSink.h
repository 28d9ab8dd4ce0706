#pragma once
// Binds one microphone playout to one output device (the virtual cable's output side): checks
// the device's own stream format, runs the render procedure that fills the device's buffers from
// the playout on the device's thread, and takes the blocks the bridge pushes.
//
// The sink's lock guards the playout, the binding and the format; it is the innermost lock of
// the microphone path. Calls that may wait (creating, starting, stopping and removing the render
// procedure) are made outside it.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/media/ZVMicrophonePlayout.h"
#include "host/media/ZVMicrophoneSinkBackend.h"
#include "platform/AudioDeviceOutput.h"

namespace corvessa {

class ZVCoreAudioMicrophoneSink final : public ZVMicrophoneSinkBackend {
public:
    explicit ZVCoreAudioMicrophoneSink(
        std::shared_ptr<platform::AudioDeviceOutputs> outputs = platform::AudioDeviceOutputs::system());
    ~ZVCoreAudioMicrophoneSink() override;
    ZVCoreAudioMicrophoneSink(const ZVCoreAudioMicrophoneSink&) = delete;
    ZVCoreAudioMicrophoneSink& operator=(const ZVCoreAudioMicrophoneSink&) = delete;

    // Throws platform::OSStatusError: the last status, or 0 for a format that was read but
    // cannot be played (only 48000 Hz packed linear PCM in float32 or signed 16-bit is).
    void start(uint32_t deviceID) override;
    void stop() override;
    bool push(const std::vector<int16_t>& block) override;
    std::optional<ZVMicrophonePlayoutStats> playoutStats() const override;

    // The render procedure's work (the device's thread): fills every buffer's frames.
    void render(platform::AudioDeviceBuffer* buffers, size_t count);

    static bool isPlayableFormat(const platform::AudioDeviceStreamFormat& format);

private:
    static constexpr size_t kChunkFrames = 8192;

    const std::shared_ptr<platform::AudioDeviceOutputs> outputs_;
    mutable std::mutex lock_;
    ZVMicrophonePlayout playout_;
    std::vector<int16_t> rendered_;
    std::optional<uint32_t> deviceID_;
    std::shared_ptr<platform::AudioDeviceIOProc> ioProc_;  // shared while a start runs outside the lock
    platform::AudioDeviceStreamFormat streamFormat_;
};

}  // namespace corvessa
