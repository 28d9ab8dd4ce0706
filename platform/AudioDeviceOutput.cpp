#include "platform/AudioDeviceOutput.h"

#include <algorithm>

#include <pulse/def.h>

#include "platform/AudioDevices.h"
#include "platform/PulseAudioPlayback.h"

namespace corvessa::platform {

namespace {

std::optional<AudioDevice> findSink(uint32_t device, int32_t& status) {
    auto list = listAudioDevices();
    if (!list) {
        status = PA_ERR_CONNECTIONREFUSED;
        return std::nullopt;
    }
    for (const auto& candidate : list->devices) {
        if (candidate.isSink() && candidate.index == device) return candidate;
    }
    status = PA_ERR_NOENTITY;
    return std::nullopt;
}

// What PulseAudio reports, in the terms of a linear PCM stream description. Only native
// little-endian formats are described as packed PCM; anything else is refused by callers.
AudioDeviceStreamFormat describe(const AudioDevice& sink) {
    AudioDeviceStreamFormat format;
    format.sampleRate = sink.sampleRate;
    format.channelsPerFrame = sink.outputChannels;
    format.formatID = AudioFormat::linearPCM;
    switch (sink.sampleFormat) {
        case AudioSampleFormat::float32:
            format.formatFlags = AudioFormat::flagIsFloat | AudioFormat::flagIsPacked;
            format.bitsPerChannel = 32;
            break;
        case AudioSampleFormat::signed16:
            format.formatFlags = AudioFormat::flagIsSignedInteger | AudioFormat::flagIsPacked;
            format.bitsPerChannel = 16;
            break;
        case AudioSampleFormat::signed32:
            format.formatFlags = AudioFormat::flagIsSignedInteger | AudioFormat::flagIsPacked;
            format.bitsPerChannel = 32;
            break;
        case AudioSampleFormat::unsigned8:
            format.formatFlags = AudioFormat::flagIsPacked;
            format.bitsPerChannel = 8;
            break;
        case AudioSampleFormat::other:
            format.formatID = 0;
            break;
    }
    format.bytesPerFrame = format.bitsPerChannel / 8 * format.channelsPerFrame;
    return format;
}

class PulseAudioIOProc final : public AudioDeviceIOProc {
public:
    PulseAudioIOProc(PulseAudioPlayback::DeviceTarget target, AudioDeviceRenderProc render) {
        uint32_t channels = target.channels;
        playback_ = std::make_unique<PulseAudioPlayback>(
            "Corvessa microphone", std::move(target), [render = std::move(render), channels](void* data, size_t bytes) {
                AudioDeviceBuffer buffer{data, uint32_t(std::min<size_t>(bytes, UINT32_MAX)), channels};
                render(&buffer, 1);
            });
    }
    ~PulseAudioIOProc() override { playback_->stop(); }

    int32_t start() override {
        if (playback_->start()) return 0;
        return playback_->lastError() != 0 ? playback_->lastError() : PA_ERR_UNKNOWN;
    }
    void stop() override { playback_->stop(); }

private:
    std::unique_ptr<PulseAudioPlayback> playback_;
};

class PulseAudioDeviceOutputs final : public AudioDeviceOutputs {
public:
    std::optional<AudioDeviceStreamFormat> outputStreamFormat(uint32_t device, int32_t& status) override {
        status = 0;
        auto sink = findSink(device, status);
        if (!sink) return std::nullopt;
        return describe(*sink);
    }

    std::unique_ptr<AudioDeviceIOProc> createIOProc(uint32_t device, AudioDeviceRenderProc render,
                                                    int32_t& status) override {
        status = 0;
        auto sink = findSink(device, status);
        if (!sink) return nullptr;
        if (sink->sampleFormat != AudioSampleFormat::float32 && sink->sampleFormat != AudioSampleFormat::signed16) {
            status = PA_ERR_NOTSUPPORTED;
            return nullptr;
        }
        PulseAudioPlayback::DeviceTarget target;
        target.sinkName = sink->uid;
        target.float32 = sink->sampleFormat == AudioSampleFormat::float32;
        target.sampleRate = sink->sampleRate;
        target.channels = sink->outputChannels;
        return std::make_unique<PulseAudioIOProc>(std::move(target), std::move(render));
    }
};

}  // namespace

std::shared_ptr<AudioDeviceOutputs> AudioDeviceOutputs::system() {
    static auto outputs = std::make_shared<PulseAudioDeviceOutputs>();
    return outputs;
}

// --- memory backing ------------------------------------------------------------------------

struct MemoryAudioDeviceOutputs::Procedure {
    uint32_t device = 0;
    AudioDeviceRenderProc render;
    std::mutex callLock;  // held while the procedure runs, and by stop
    bool running = false;
};

namespace {

class MemoryIOProc final : public AudioDeviceIOProc {
public:
    MemoryIOProc(std::shared_ptr<MemoryAudioDeviceOutputs::Procedure> procedure, int32_t startStatus)
        : procedure_(std::move(procedure)), startStatus_(startStatus) {}
    ~MemoryIOProc() override { stop(); }
    int32_t start() override {
        if (startStatus_ != 0) return startStatus_;
        std::lock_guard<std::mutex> guard(procedure_->callLock);
        procedure_->running = true;
        return 0;
    }
    void stop() override {
        std::lock_guard<std::mutex> guard(procedure_->callLock);
        procedure_->running = false;
    }

private:
    std::shared_ptr<MemoryAudioDeviceOutputs::Procedure> procedure_;
    int32_t startStatus_;
};

}  // namespace

std::optional<AudioDeviceStreamFormat> MemoryAudioDeviceOutputs::outputStreamFormat(uint32_t device, int32_t& status) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = formats_.find(device);
    if (found == formats_.end()) {
        status = PA_ERR_NOENTITY;
        return std::nullopt;
    }
    status = 0;
    return found->second;
}

std::unique_ptr<AudioDeviceIOProc> MemoryAudioDeviceOutputs::createIOProc(uint32_t device, AudioDeviceRenderProc render,
                                                                          int32_t& status) {
    std::lock_guard<std::mutex> guard(lock_);
    if (createStatus_ != 0 || !formats_.count(device)) {
        status = createStatus_ != 0 ? createStatus_ : PA_ERR_NOENTITY;
        return nullptr;
    }
    status = 0;
    auto procedure = std::make_shared<Procedure>();
    procedure->device = device;
    procedure->render = std::move(render);
    procedures_.push_back(procedure);
    return std::make_unique<MemoryIOProc>(procedure, startStatus_);
}

void MemoryAudioDeviceOutputs::setFormat(uint32_t device, AudioDeviceStreamFormat format) {
    std::lock_guard<std::mutex> guard(lock_);
    formats_[device] = format;
}

std::vector<uint8_t> MemoryAudioDeviceOutputs::render(uint32_t device, size_t frames) {
    AudioDeviceStreamFormat format;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = formats_.find(device);
        if (found == formats_.end()) return {};
        format = found->second;
    }
    AudioDeviceBuffer buffer{nullptr, uint32_t(frames * format.bytesPerFrame), format.channelsPerFrame};
    auto written = render(device, std::vector<AudioDeviceBuffer>{buffer});
    return written.empty() ? std::vector<uint8_t>() : written.front();
}

std::vector<std::vector<uint8_t>> MemoryAudioDeviceOutputs::render(uint32_t device,
                                                                   const std::vector<AudioDeviceBuffer>& layout) {
    std::vector<std::shared_ptr<Procedure>> candidates;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& weak : procedures_) {
            if (auto procedure = weak.lock(); procedure && procedure->device == device) candidates.push_back(procedure);
        }
    }
    for (const auto& procedure : candidates) {
        std::lock_guard<std::mutex> guard(procedure->callLock);
        if (!procedure->running) continue;
        // Each buffer is exactly its own size, so a write past it is caught by the sanitizer.
        std::vector<std::vector<uint8_t>> storage;
        std::vector<AudioDeviceBuffer> buffers = layout;
        for (auto& buffer : buffers) {
            storage.emplace_back(buffer.byteSize, uint8_t(0xA5));
            buffer.data = storage.back().empty() ? nullptr : storage.back().data();
        }
        procedure->render(buffers.data(), buffers.size());
        return storage;
    }
    return {};
}

bool MemoryAudioDeviceOutputs::running(uint32_t device) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& weak : procedures_) {
        auto procedure = weak.lock();
        if (!procedure || procedure->device != device) continue;
        std::lock_guard<std::mutex> call(procedure->callLock);
        if (procedure->running) return true;
    }
    return false;
}

int MemoryAudioDeviceOutputs::procedures() const {
    std::lock_guard<std::mutex> guard(lock_);
    int alive = 0;
    for (const auto& weak : procedures_) alive += weak.expired() ? 0 : 1;
    return alive;
}

AudioDeviceStreamFormat MemoryAudioDeviceOutputs::float32(double rate, uint32_t channels) {
    return {rate, AudioFormat::linearPCM, AudioFormat::flagIsFloat | AudioFormat::flagIsPacked, 4 * channels, channels,
            32};
}

AudioDeviceStreamFormat MemoryAudioDeviceOutputs::signed16(double rate, uint32_t channels) {
    return {rate, AudioFormat::linearPCM, AudioFormat::flagIsSignedInteger | AudioFormat::flagIsPacked, 2 * channels,
            channels, 16};
}

}  // namespace corvessa::platform
