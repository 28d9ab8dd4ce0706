#pragma once
// Turns whatever the capture device delivers into 48 kHz mono signed 16-bit blocks of exactly
// 480 samples: channels are averaged, and another rate is changed by sample-and-hold.
#include <cstdint>
#include <vector>

#include "session/ZVMicrophonePacket.h"

namespace corvessa {

struct ZVMicrophoneSampleChunk {
    std::vector<float> samples;  // interleaved by channel, -1...1
    int64_t sampleRate = 0;
    int64_t channels = 0;
    friend bool operator==(const ZVMicrophoneSampleChunk&, const ZVMicrophoneSampleChunk&) = default;
};

class ZVMicrophonePCMConverter {
public:
    // The blocks completed by this chunk, in order; none for a chunk of an unsupported format.
    std::vector<ZVMicrophoneBlock> convert(const ZVMicrophoneSampleChunk& chunk);
    void reset();

    size_t pendingSamples() const { return pending_.size(); }

    // -1 and below give -32768, 1 and above 32767, else round(s x 32768) (halves away from zero).
    static int16_t toPCM16(float sample);

private:
    int64_t sourceRate_ = 0;
    int64_t phase_ = 0;
    std::vector<int16_t> pending_;
};

}  // namespace corvessa
