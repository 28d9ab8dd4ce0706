#include "platform/PulseAudioCapture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstring>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

namespace corvessa::platform {

std::unique_ptr<PulseAudioCapture> PulseAudioCapture::start(int sampleRate, int channels, Handler handler,
                                                            std::string& error) {
    if (sampleRate < 8000 || sampleRate > 192000 || channels < 1 || channels > 8) {
        error = "invalid audio format";
        return nullptr;
    }
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32LE;
    format.rate = uint32_t(sampleRate);
    format.channels = uint8_t(channels);
    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    attributes.tlength = uint32_t(-1);
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    attributes.fragsize = uint32_t(sampleRate / 100 * channels * 4);  // 10 ms
    int code = 0;
    pa_simple* connection = pa_simple_new(nullptr, "Corvessa Host", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                          "system audio", &format, nullptr, &attributes, &code);
    if (!connection) {
        error = std::string("pulseaudio: ") + pa_strerror(code);
        return nullptr;
    }
    std::unique_ptr<PulseAudioCapture> capture(new PulseAudioCapture());
    capture->connection_ = connection;
    capture->sampleRate_ = sampleRate;
    capture->channels_ = channels;
    capture->handler_ = std::move(handler);
    capture->running_ = true;
    capture->thread_ = std::thread([raw = capture.get()] { raw->run(); });
    return capture;
}

PulseAudioCapture::~PulseAudioCapture() { stop(); }

void PulseAudioCapture::stop() {
    running_ = false;
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            return;
        }
        thread_.join();
    }
    if (connection_) {
        pa_simple_free(connection_);
        connection_ = nullptr;
    }
}

void PulseAudioCapture::run() {
    setCurrentThreadName("com.corvessa.pulse-capture");
    size_t frames = size_t(sampleRate_ / 100);
    size_t bytes = frames * size_t(channels_) * 4;
    while (running_.load()) {
        std::vector<uint8_t> buffer(bytes);
        int code = 0;
        if (pa_simple_read(connection_, buffer.data(), bytes, &code) < 0) break;
        auto sample = std::make_shared<SampleBuffer>();
        sample->presentationTime = MediaTime::fromNanoseconds(uptimeNanoseconds());
        AudioStreamDescription format;
        format.sampleRate = sampleRate_;
        format.formatID = AudioFormat::linearPCM;
        format.formatFlags = AudioFormat::flagIsFloat;
        format.bitsPerChannel = 32;
        format.channelsPerFrame = uint32_t(channels_);
        sample->audioFormat = format;
        sample->audioBuffers.push_back(std::move(buffer));
        sample->sampleCount = int64_t(frames);
        if (handler_) handler_(std::move(sample));
    }
}

}  // namespace corvessa::platform
