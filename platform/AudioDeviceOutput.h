#pragma once
// Output I/O on one audio device by its ID (on this platform a PulseAudio sink's index): read
// the device's own output stream format, and register a render procedure that the device's
// real-time thread calls with the output buffers to fill, start it, stop it and remove it. The
// system backing plays through PulseAudio in the device's own format; the memory backing lets a
// test run the device's thread by hand.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/SampleBuffer.h"

namespace corvessa::platform {

namespace AudioFormat {
inline constexpr uint32_t flagIsBigEndian = 2;
inline constexpr uint32_t flagIsPacked = 8;
}  // namespace AudioFormat

struct AudioDeviceStreamFormat {
    double sampleRate = 0;
    uint32_t formatID = 0;         // AudioFormat::linearPCM for PCM
    uint32_t formatFlags = 0;      // AudioFormat flags
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
};

// One output buffer the device hands to the render procedure: interleaved samples.
struct AudioDeviceBuffer {
    void* data = nullptr;
    uint32_t byteSize = 0;
    uint32_t channels = 0;
};

// Called on the device's thread: must neither allocate nor wait on anything but short locks.
using AudioDeviceRenderProc = std::function<void(AudioDeviceBuffer* buffers, size_t count)>;

class AudioDeviceIOProc {
public:
    virtual ~AudioDeviceIOProc() = default;  // removes the procedure (stopping it first)
    // 0, or the status of the failure.
    virtual int32_t start() = 0;
    // Once it returns the procedure is not called again until the next start.
    virtual void stop() = 0;
};

class AudioDeviceOutputs {
public:
    virtual ~AudioDeviceOutputs() = default;
    // The device's output stream format; none with a non-zero status when it cannot be read.
    virtual std::optional<AudioDeviceStreamFormat> outputStreamFormat(uint32_t device, int32_t& status) = 0;
    // A stopped render procedure for the device; none with a non-zero status when refused.
    virtual std::unique_ptr<AudioDeviceIOProc> createIOProc(uint32_t device, AudioDeviceRenderProc render,
                                                            int32_t& status) = 0;

    // PulseAudio's sinks.
    static std::shared_ptr<AudioDeviceOutputs> system();
};

class MemoryAudioDeviceOutputs : public AudioDeviceOutputs {
public:
    std::optional<AudioDeviceStreamFormat> outputStreamFormat(uint32_t device, int32_t& status) override;
    std::unique_ptr<AudioDeviceIOProc> createIOProc(uint32_t device, AudioDeviceRenderProc render,
                                                    int32_t& status) override;

    // What a test steers.
    void setFormat(uint32_t device, AudioDeviceStreamFormat format);
    void setCreateStatus(int32_t status) { createStatus_ = status; }
    void setStartStatus(int32_t status) { startStatus_ = status; }
    // Runs the device's thread once: a buffer of `frames` frames of the device's format, or a
    // list of buffers with their own sizes; returns the bytes the procedure wrote. Nothing is
    // called (and an empty result given) while no procedure runs on the device.
    std::vector<uint8_t> render(uint32_t device, size_t frames);
    std::vector<std::vector<uint8_t>> render(uint32_t device, const std::vector<AudioDeviceBuffer>& layout);
    bool running(uint32_t device) const;
    int procedures() const;

    static AudioDeviceStreamFormat float32(double rate, uint32_t channels);
    static AudioDeviceStreamFormat signed16(double rate, uint32_t channels);

    struct Procedure;

private:
    mutable std::mutex lock_;
    std::map<uint32_t, AudioDeviceStreamFormat> formats_;
    std::vector<std::weak_ptr<Procedure>> procedures_;
    int32_t createStatus_ = 0;
    int32_t startStatus_ = 0;
};

}  // namespace corvessa::platform
