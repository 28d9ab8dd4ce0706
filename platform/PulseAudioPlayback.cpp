#include "platform/PulseAudioPlayback.h"

#include <algorithm>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

namespace corvessa::platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectDeadline = 3s;
constexpr auto kRetryPause = 1s;

}  // namespace

PulseAudioPlayback::PulseAudioPlayback(std::string streamName) : streamName_(std::move(streamName)) {}

PulseAudioPlayback::PulseAudioPlayback(std::string streamName, DeviceTarget target, BufferRenderBlock block)
    : streamName_(std::move(streamName)), target_(std::move(target)), bufferBlock_(std::move(block)) {}

PulseAudioPlayback::~PulseAudioPlayback() { tearDown(); }

void PulseAudioPlayback::setRenderBlock(RenderBlock block) {
    if (pulse_.loop) {
        pa_threaded_mainloop_lock(pulse_.loop);
        block_ = std::move(block);
        pa_threaded_mainloop_unlock(pulse_.loop);
    } else {
        block_ = std::move(block);
    }
}

void PulseAudioPlayback::onContextState(pa_context*, void* userdata) {
    auto* self = static_cast<PulseAudioPlayback*>(userdata);
    pa_context_state_t state = pa_context_get_state(self->pulse_.context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) self->running_ = false;
    pa_threaded_mainloop_signal(self->pulse_.loop, 0);
}

void PulseAudioPlayback::onStreamState(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseAudioPlayback*>(userdata);
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->running_ = false;
    pa_threaded_mainloop_signal(self->pulse_.loop, 0);
}

void PulseAudioPlayback::onWrite(pa_stream* stream, size_t bytes, void* userdata) {
    static_cast<PulseAudioPlayback*>(userdata)->fill(stream, bytes);
}

void PulseAudioPlayback::fill(pa_stream* stream, size_t bytes) {
    if (target_) {
        const size_t frameBytes = (target_->float32 ? 4 : 2) * size_t(std::max<uint32_t>(target_->channels, 1));
        while (bytes >= frameBytes) {
            void* data = nullptr;
            size_t length = bytes;
            if (pa_stream_begin_write(stream, &data, &length) < 0 || !data) return;
            size_t whole = length / frameBytes * frameBytes;
            if (whole == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            if (bufferBlock_) {
                bufferBlock_(data, whole);
            } else {
                std::fill_n(static_cast<uint8_t*>(data), whole, uint8_t(0));
            }
            if (pa_stream_write(stream, data, whole, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            bytes -= std::min(bytes, whole);
        }
        return;
    }
    constexpr size_t frameBytes = sizeof(float) * kChannels;
    while (bytes >= frameBytes) {
        void* data = nullptr;
        size_t length = bytes;
        if (pa_stream_begin_write(stream, &data, &length) < 0 || !data) return;
        size_t frames = std::min(length / frameBytes, kChunkFrames);
        if (frames == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        if (block_) {
            block_(left_.data(), right_.data(), frames);
        } else {
            std::fill_n(left_.begin(), frames, 0.0f);
            std::fill_n(right_.begin(), frames, 0.0f);
        }
        auto* out = static_cast<float*>(data);
        for (size_t frame = 0; frame < frames; ++frame) {
            out[2 * frame] = left_[frame];
            out[2 * frame + 1] = right_[frame];
        }
        size_t written = frames * frameBytes;
        if (pa_stream_write(stream, data, written, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        bytes -= std::min(bytes, written);
    }
}

bool PulseAudioPlayback::start() {
    if (running_) return true;
    auto now = std::chrono::steady_clock::now();
    if (failedBefore_ && now - lastFailure_ < kRetryPause) return false;
    tearDown();
    auto fail = [&] {
        lastError_ = pulse_.context ? pa_context_errno(pulse_.context) : PA_ERR_INTERNAL;
        if (lastError_ == 0) lastError_ = PA_ERR_UNKNOWN;
        tearDown();
        failedBefore_ = true;
        lastFailure_ = std::chrono::steady_clock::now();
        return false;
    };
    if (!pulse_.connect("Corvessa", &PulseAudioPlayback::onContextState, this)) return fail();

    auto deadline = now + kConnectDeadline;
    pa_threaded_mainloop_lock(pulse_.loop);
    bool contextReady = pulse_.waitUntilReadyLocked(deadline);
    bool streamReady = false;
    if (contextReady) {
        pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, uint32_t(kSampleRate), uint8_t(kChannels)};
        if (target_) {
            sampleFormat = pa_sample_spec{target_->float32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE, target_->sampleRate,
                                  uint8_t(std::clamp<uint32_t>(target_->channels, 1, PA_CHANNELS_MAX))};
        }
        stream_ = pa_stream_new(pulse_.context, streamName_.c_str(), &sampleFormat, nullptr);
        if (stream_) {
            pa_stream_set_state_callback(stream_, &PulseAudioPlayback::onStreamState, this);
            pa_stream_set_write_callback(stream_, &PulseAudioPlayback::onWrite, this);
            // A short server buffer: the playout buffer in front of it does the smoothing.
            pa_buffer_attr attributes{};
            attributes.maxlength = uint32_t(-1);
            attributes.tlength = uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &sampleFormat));
            attributes.prebuf = uint32_t(-1);
            attributes.minreq = uint32_t(pa_usec_to_bytes(5 * PA_USEC_PER_MSEC, &sampleFormat));
            attributes.fragsize = uint32_t(-1);
            auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                           PA_STREAM_INTERPOLATE_TIMING);
            running_ = true;
            const char* device = target_ ? target_->sinkName.c_str() : nullptr;
            // A named sink is kept: the stream must not wander to another device.
            if (target_) flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
            if (pa_stream_connect_playback(stream_, device, &attributes, flags, nullptr, nullptr) == 0) {
                streamReady = pulse_.waitLocked(
                    [this] {
                        auto state = pa_stream_get_state(stream_);
                        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) return -1;
                        return int(state);
                    },
                    int(PA_STREAM_READY), deadline);
            }
        }
    }
    if (!streamReady) running_ = false;
    pa_threaded_mainloop_unlock(pulse_.loop);
    if (!streamReady) return fail();
    failedBefore_ = false;
    lastError_ = 0;
    return true;
}

void PulseAudioPlayback::stop() { tearDown(); }

void PulseAudioPlayback::tearDown() {
    running_ = false;
    pulse_.close([this] {
        if (!stream_) return;
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    });
}

}  // namespace corvessa::platform
