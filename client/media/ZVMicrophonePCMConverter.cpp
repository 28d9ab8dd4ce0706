#include "client/media/ZVMicrophonePCMConverter.h"

#include <algorithm>
#include <cmath>

namespace corvessa {

int16_t ZVMicrophonePCMConverter::toPCM16(float sample) {
    if (!(sample > -1.0f)) return sample <= -1.0f ? int16_t(-32768) : int16_t(0);  // NaN gives silence
    if (sample >= 1.0f) return 32767;
    double scaled = std::round(double(sample) * 32768.0);
    return int16_t(std::clamp(scaled, -32768.0, 32767.0));
}

std::vector<ZVMicrophoneBlock> ZVMicrophonePCMConverter::convert(const ZVMicrophoneSampleChunk& chunk) {
    std::vector<ZVMicrophoneBlock> blocks;
    if (chunk.sampleRate < 1 || chunk.sampleRate > 384000 || chunk.channels < 1 || chunk.channels > 32 ||
        chunk.samples.size() % size_t(chunk.channels) != 0) {
        return blocks;
    }
    if (chunk.sampleRate != sourceRate_) {
        reset();
        sourceRate_ = chunk.sampleRate;
    }
    const size_t channels = size_t(chunk.channels);
    for (size_t frame = 0; frame + channels <= chunk.samples.size(); frame += channels) {
        double sum = 0;
        for (size_t channel = 0; channel < channels; ++channel) sum += chunk.samples[frame + channel];
        int16_t sample = toPCM16(float(sum / double(channels)));
        phase_ += 48000;
        while (phase_ >= sourceRate_) {
            pending_.push_back(sample);
            phase_ -= sourceRate_;
        }
    }
    size_t taken = 0;
    while (pending_.size() - taken >= kMicrophoneBlockSamples) {
        blocks.emplace_back(pending_.begin() + ptrdiff_t(taken), pending_.begin() + ptrdiff_t(taken + kMicrophoneBlockSamples));
        taken += kMicrophoneBlockSamples;
    }
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(taken));
    return blocks;
}

void ZVMicrophonePCMConverter::reset() {
    sourceRate_ = 0;
    phase_ = 0;
    pending_.clear();
}

}  // namespace corvessa
