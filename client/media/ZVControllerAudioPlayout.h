#pragma once
// The controller's jitter buffer for the host's sound: 48 kHz stereo 16-bit frames in a ring
// that the sound output drains on its real-time thread. Its target depth grows after short
// underruns and shrinks again after long calm stretches, and each packet is stretched or
// squeezed by a few frames to hold the depth near the target without audible jumps.
#include <array>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvessa {

struct ZVControllerAudioPlayoutStats {
    uint32_t queuedMs = 0;
    uint32_t targetMs = 0;
    int64_t correctionFrames = 0;
    uint32_t underruns = 0;
    uint32_t overruns = 0;
    uint64_t playedFrames = 0;
    bool operator==(const ZVControllerAudioPlayoutStats&) const = default;
};

class ZVControllerAudioPlayout {
public:
    static constexpr int kFramesPerMillisecond = 48;
    static constexpr int kMaximumPacketFrames = 5760;
    static constexpr int kScratchFrames = 5764;  // a packet plus the largest correction

    // The buffer bounds in ms: the minimum is clamped to 10...500, the maximum to minimum...1000.
    ZVControllerAudioPlayout(int64_t minimumMs, int64_t maximumMs);

    // Interleaved left/right frames; false when refused (a count outside 1...5760, or the buffer
    // above its maximum while playing). Any thread but the render one.
    bool push(const int16_t* interleaved, int frames);
    // Fills `frames` samples per output (right may be null: mono mix), silence where nothing is
    // queued. The render thread; it allocates nothing.
    void pull(float* left, float* right, size_t frames);
    void reset();
    ZVControllerAudioPlayoutStats stats() const;

    int minimumFrames() const { return minimumFrames_; }
    int maximumFrames() const { return maximumFrames_; }
    int settledFrames() const { return settledFrames_; }
    int ceilingFrames() const { return ceilingFrames_; }
    int capacity() const { return capacity_; }
    // Read under the lock, for tests and diagnostics.
    int targetFrames() const;
    int queuedFrames() const;
    bool playing() const;
    int errorQ8() const;
    int correction() const;

private:
    const int minimumFrames_;
    const int maximumFrames_;
    const int settledFrames_;
    const int ceilingFrames_;
    const int capacity_;
    std::vector<int16_t> ring_;
    std::vector<int16_t> scratch_;

    mutable std::mutex lock_;
    int read_ = 0;
    int count_ = 0;
    bool playing_ = false;
    uint64_t packets_ = 0;
    int errorQ8_ = 0;
    int correction_ = 0;
    int correctionQ16_ = 0;
    int targetFrames_;
    bool starved_ = false;
    int starvedFrames_ = 0;
    int calm_ = 0;
    int lowWater_ = INT_MAX;
    std::array<int, 4> lowWaters_{};
    int calmWindowCount_ = 0;
    uint32_t underruns_ = 0;
    uint32_t overruns_ = 0;
    uint64_t playedFrames_ = 0;
};

// Linear interpolation of n interleaved stereo frames to m frames; the first and last frames are
// kept.
void resampleStereo(const int16_t* input, int n, int16_t* output, int m);

}  // namespace corvessa
