#pragma once
// System sound as the host captures it: the monitor of PulseAudio's default sink, read as
// 48 kHz interleaved 32-bit float in 10 ms buffers on a thread of its own, each handed on as a
// linear PCM audio sample.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/SampleBuffer.h"

struct pa_simple;

namespace corvessa::platform {

class PulseAudioCapture {
public:
    using Handler = std::function<void(std::shared_ptr<SampleBuffer>)>;

    // Connects and starts reading; none and the error text when the server or the monitor
    // cannot be opened.
    static std::unique_ptr<PulseAudioCapture> start(int sampleRate, int channels, Handler handler, std::string& error);
    ~PulseAudioCapture();
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    // Stops reading and closes the connection (waits for the reading thread).
    void stop();

private:
    PulseAudioCapture() = default;
    void run();

    pa_simple* connection_ = nullptr;
    int sampleRate_ = 48000;
    int channels_ = 2;
    Handler handler_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace corvessa::platform
