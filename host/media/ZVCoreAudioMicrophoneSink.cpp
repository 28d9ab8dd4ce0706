#include "host/media/ZVCoreAudioMicrophoneSink.h"

#include <algorithm>

#include "platform/OSStatusError.h"

namespace corvessa {

ZVCoreAudioMicrophoneSink::ZVCoreAudioMicrophoneSink(std::shared_ptr<platform::AudioDeviceOutputs> outputs)
    : outputs_(std::move(outputs)), rendered_(kChunkFrames, 0) {}

ZVCoreAudioMicrophoneSink::~ZVCoreAudioMicrophoneSink() { stop(); }

bool ZVCoreAudioMicrophoneSink::isPlayableFormat(const platform::AudioDeviceStreamFormat& format) {
    using namespace platform::AudioFormat;
    if (format.formatID != linearPCM || !(format.formatFlags & flagIsPacked)) return false;
    // The samples are written in this machine's byte order.
    if (format.formatFlags & flagIsBigEndian) return false;
    bool float32 = (format.formatFlags & flagIsFloat) && format.bitsPerChannel == 32;
    bool signed16 = (format.formatFlags & flagIsSignedInteger) && !(format.formatFlags & flagIsFloat) &&
                    format.bitsPerChannel == 16;
    return (float32 || signed16) && format.sampleRate == 48000.0 && format.bytesPerFrame != 0;
}

void ZVCoreAudioMicrophoneSink::start(uint32_t deviceID) {
    stop();
    int32_t status = 0;
    auto format = outputs_->outputStreamFormat(deviceID, status);
    if (!format) throw platform::OSStatusError(status != 0 ? status : -1);
    if (!isPlayableFormat(*format)) throw platform::OSStatusError(0);
    // The procedure holds the sink unretained: the sink removes it before it goes.
    auto ioProc = outputs_->createIOProc(
        deviceID, [this](platform::AudioDeviceBuffer* buffers, size_t count) { render(buffers, count); }, status);
    if (!ioProc) throw platform::OSStatusError(status != 0 ? status : -1);
    std::shared_ptr<platform::AudioDeviceIOProc> started = std::move(ioProc);
    {
        std::lock_guard<std::mutex> guard(lock_);
        streamFormat_ = *format;
        deviceID_ = deviceID;
        ioProc_ = started;
        playout_.reset();
    }
    status = started->start();
    if (status == 0) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (ioProc_ == started) {
            deviceID_.reset();
            ioProc_.reset();
            playout_.reset();
        }
    }
    started->stop();
    started.reset();
    throw platform::OSStatusError(status);
}

void ZVCoreAudioMicrophoneSink::stop() {
    std::shared_ptr<platform::AudioDeviceIOProc> ioProc;
    bool bound;
    {
        std::lock_guard<std::mutex> guard(lock_);
        bound = deviceID_.has_value() && ioProc_ != nullptr;
        deviceID_.reset();
        ioProc = std::move(ioProc_);
        playout_.reset();
    }
    if (bound) ioProc->stop();
    ioProc.reset();
}

bool ZVCoreAudioMicrophoneSink::push(const std::vector<int16_t>& block) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!deviceID_ || !ioProc_) return false;
    playout_.push(block.data(), block.size());
    return true;
}

std::optional<ZVMicrophonePlayoutStats> ZVCoreAudioMicrophoneSink::playoutStats() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!deviceID_ || !ioProc_) return std::nullopt;
    return ZVMicrophonePlayoutStats{uint64_t(playout_.count()), uint64_t(playout_.target()), playout_.underruns(),
                                    playout_.trimmedSamples(), playout_.overflowSamples()};
}

void ZVCoreAudioMicrophoneSink::render(platform::AudioDeviceBuffer* buffers, size_t count) {
    if (count == 0 || !buffers) return;
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t bits = streamFormat_.bitsPerChannel;
    const size_t bytesPerSample = bits <= 8 ? 1 : bits / 8;
    const bool isFloat = (streamFormat_.formatFlags & platform::AudioFormat::flagIsFloat) && bytesPerSample == 4;
    const bool isInt16 = !(streamFormat_.formatFlags & platform::AudioFormat::flagIsFloat) && bytesPerSample == 2;
    // Each buffer holds as many frames as its own size and channel count allow; the first
    // buffer says how many are rendered, and no buffer is written past its own end.
    auto framesOf = [&](const platform::AudioDeviceBuffer& buffer) {
        return size_t(buffer.byteSize) / (size_t(std::max<uint32_t>(buffer.channels, 1)) * bytesPerSample);
    };
    const size_t frames = framesOf(buffers[0]);
    for (size_t chunkStart = 0; chunkStart < frames; chunkStart += kChunkFrames) {
        const size_t chunk = std::min(kChunkFrames, frames - chunkStart);
        for (size_t done = 0; done < chunk;) {
            size_t step = std::min(ZVMicrophonePlayout::kMaximumStep, chunk - done);
            playout_.render(rendered_.data() + done, step);
            done += step;
        }
        for (size_t b = 0; b < count; ++b) {
            const auto& buffer = buffers[b];
            if (!buffer.data) continue;
            const size_t channels = std::max<uint32_t>(buffer.channels, 1);
            const size_t limit = framesOf(buffer);
            const size_t end = std::min(chunkStart + chunk, limit);
            for (size_t frame = chunkStart; frame < end; ++frame) {
                const int16_t sample = rendered_[frame - chunkStart];
                for (size_t channel = 0; channel < channels; ++channel) {
                    const size_t index = frame * channels + channel;
                    if (isFloat) {
                        static_cast<float*>(buffer.data)[index] = float(sample) / 32768.0f;
                    } else if (isInt16) {
                        static_cast<int16_t*>(buffer.data)[index] = sample;
                    }
                }
            }
        }
    }
}

}  // namespace corvessa
