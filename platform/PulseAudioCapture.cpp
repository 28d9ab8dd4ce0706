#include "platform/PulseAudioCapture.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstring>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

namespace corvessa::platform {

std::unique_ptr<PulseAudioCapture> PulseAudioCapture::start(int sampleRate, int channels, Handler handler,
                                                            std::string& error, FailureHandler failed) {
    Source source;
    source.sampleRate = sampleRate;
    source.channels = channels;
    source.framesPerBuffer = sampleRate / 100;  // 10 ms
    return start(source, std::move(handler), error, nullptr, std::move(failed));
}

std::unique_ptr<PulseAudioCapture> PulseAudioCapture::start(const Source& source, Handler handler, std::string& error,
                                                            int* status, FailureHandler failed) {
    if (status) *status = 0;
    if (source.sampleRate < 8000 || source.sampleRate > 192000 || source.channels < 1 || source.channels > 8 ||
        source.framesPerBuffer < 1 || source.framesPerBuffer > source.sampleRate) {
        error = "invalid audio format";
        if (status) *status = PA_ERR_INVALID;
        return nullptr;
    }
    const size_t sampleBytes = source.float32 ? 4 : 2;
    pa_sample_spec format{};
    format.format = source.float32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    format.rate = uint32_t(source.sampleRate);
    format.channels = uint8_t(source.channels);
    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    attributes.tlength = uint32_t(-1);
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    attributes.fragsize = uint32_t(size_t(source.framesPerBuffer) * size_t(source.channels) * sampleBytes);
    int code = 0;
    pa_simple* connection = pa_simple_new(nullptr, "Corvessa", PA_STREAM_RECORD, source.device.c_str(),
                                          source.streamName.c_str(), &format, nullptr, &attributes, &code);
    if (!connection) {
        error = std::string("pulseaudio: ") + pa_strerror(code);
        if (status) *status = code != 0 ? code : PA_ERR_UNKNOWN;
        return nullptr;
    }
    std::unique_ptr<PulseAudioCapture> capture(new PulseAudioCapture());
    capture->connection_ = connection;
    capture->source_ = source;
    capture->handler_ = std::move(handler);
    capture->failed_ = std::move(failed);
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
    const size_t frames = size_t(source_.framesPerBuffer);
    const size_t sampleBytes = source_.float32 ? 4 : 2;
    const size_t bytes = frames * size_t(source_.channels) * sampleBytes;
    while (running_.load()) {
        std::vector<uint8_t> buffer(bytes);
        int code = 0;
        if (pa_simple_read(connection_, buffer.data(), bytes, &code) < 0) {
            if (running_.load() && failed_) failed_(std::string("system audio stopped: ") + pa_strerror(code));
            break;
        }
        auto sample = std::make_shared<SampleBuffer>();
        sample->presentationTime = MediaTime::fromNanoseconds(uptimeNanoseconds());
        AudioStreamDescription format;
        format.sampleRate = source_.sampleRate;
        format.formatID = AudioFormat::linearPCM;
        format.formatFlags = source_.float32 ? AudioFormat::flagIsFloat : AudioFormat::flagIsSignedInteger;
        format.bitsPerChannel = uint32_t(sampleBytes * 8);
        format.channelsPerFrame = uint32_t(source_.channels);
        sample->audioFormat = format;
        sample->audioBuffers.push_back(std::move(buffer));
        sample->sampleCount = int64_t(frames);
        if (handler_) handler_(std::move(sample));
    }
}

}  // namespace corvessa::platform
