#pragma once
// Between the network, which delivers 10 ms microphone blocks irregularly, and the output
// device, which pulls samples on its own clock: a 500 ms ring with a start threshold, a target
// queue level that rises after starvation and falls after calm periods, and a slow rate
// correction that follows the drift between the controller's and the device's clocks.
// All samples are 48 kHz mono signed 16-bit. Not locked: the sink's lock guards every call.
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvessa {

// Stretches n source samples over m destination samples by linear interpolation in 1/65536
// steps; the first and last outputs equal the first and last inputs.
void resampleLinear(const int16_t* source, size_t n, int16_t* destination, size_t m);

class ZVMicrophonePlayout {
public:
    static constexpr int kRingSamples = 24000;      // 500 ms
    static constexpr int kInputSamples = 4132;      // one step's consumption at most (4096 + 35, rounded)
    static constexpr size_t kMaximumStep = 4096;
    static constexpr int kResetTarget = 1920;       // 40 ms
    static constexpr int kMinimumTarget = 1440;     // 30 ms
    static constexpr int kMaximumTarget = 7200;     // 150 ms

    ZVMicrophonePlayout();
    // Back to filling with the reset target and all counters zero; lowWaters and the buffers'
    // contents stay.
    void reset();
    void push(const int16_t* samples, size_t n);
    // Writes n <= 4096 samples.
    void render(int16_t* out, size_t n);
    // The n oldest queued samples, without consuming them; n <= count.
    void copyOut(int16_t* destination, size_t n) const;

    int count() const { return count_; }
    int target() const { return target_; }
    bool playing() const { return playing_; }
    bool starved() const { return starved_; }
    int64_t errorQ8() const { return errorQ8_; }
    uint64_t underruns() const { return underruns_; }
    uint64_t trimmedSamples() const { return trimmedSamples_; }
    uint64_t overflowSamples() const { return overflowSamples_; }

private:
    void consume(int k);

    std::vector<int16_t> ring_;
    std::vector<int16_t> input_;
    int read_ = 0;
    int count_ = 0;
    int target_ = kResetTarget;
    bool playing_ = false;
    bool starved_ = false;
    int64_t starvedSamples_ = 0;
    int64_t calm_ = 0;
    int64_t lowWater_ = INT64_MAX;
    std::array<int64_t, 4> lowWaters_{};
    int64_t calmWindowCount_ = 0;
    int64_t errorQ8_ = 0;
    int64_t skewQ16_ = 0;
    uint64_t underruns_ = 0;
    uint64_t trimmedSamples_ = 0;
    uint64_t overflowSamples_ = 0;
};

}  // namespace corvessa
