#pragma once
// Recording from one PulseAudio source on a thread of its own, each buffer handed on as a linear
// PCM audio sample. The host's system sound is the monitor of the default sink, read as 48 kHz
// interleaved 32-bit float in 10 ms buffers; the controller's microphone is a chosen input device
// read as 48 kHz mono signed 16-bit.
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
    // Called once, on the reading thread, when reading fails (the server went away).
    using FailureHandler = std::function<void(const std::string& reason)>;

    struct Source {
        std::string device = "@DEFAULT_MONITOR@";  // a source name
        std::string streamName = "system audio";
        bool float32 = true;                       // else signed 16-bit
        int sampleRate = 48000;
        int channels = 2;
        int framesPerBuffer = 480;                 // each handed-on buffer holds exactly this many
    };

    // Connects and starts reading; none and the error text when the server or the monitor
    // cannot be opened.
    static std::unique_ptr<PulseAudioCapture> start(int sampleRate, int channels, Handler handler, std::string& error,
                                                    FailureHandler failed = nullptr);
    // The same for any source; `status` gets PulseAudio's error number on failure.
    static std::unique_ptr<PulseAudioCapture> start(const Source& source, Handler handler, std::string& error,
                                                    int* status = nullptr, FailureHandler failed = nullptr);
    ~PulseAudioCapture();
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    // Stops reading and closes the connection (waits for the reading thread).
    void stop();

private:
    PulseAudioCapture() = default;
    void run();

    pa_simple* connection_ = nullptr;
    Source source_;
    Handler handler_;
    FailureHandler failed_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace corvessa::platform
