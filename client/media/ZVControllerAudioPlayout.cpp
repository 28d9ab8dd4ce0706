#include "client/media/ZVControllerAudioPlayout.h"

#include <algorithm>

namespace corvessa {

namespace {

constexpr int kCalmWindowFrames = 240'000;  // 5 s
constexpr int kStep = 480;                  // 10 ms

int clampMinimum(int64_t ms) { return int(std::clamp<int64_t>(ms, 10, 500)); }
int clampMaximum(int64_t minimum, int64_t ms) { return int(std::clamp<int64_t>(ms, clampMinimum(minimum), 1000)); }

}  // namespace

void resampleStereo(const int16_t* input, int n, int16_t* output, int m) {
    if (n == m) {
        std::copy(input, input + 2 * n, output);
        return;
    }
    if (n == 1 || m == 1) {
        for (int i = 0; i < m; ++i) {
            output[2 * i] = input[0];
            output[2 * i + 1] = input[1];
        }
        return;
    }
    for (int i = 0; i < m; ++i) {
        int64_t position = int64_t(n - 1) * i * 65536 / (m - 1);
        int k = int(position >> 16);
        int64_t weight = position & 0xFFFF;
        int next = std::min(k + 1, n - 1);
        for (int channel = 0; channel < 2; ++channel) {
            int64_t mixed = weight * input[2 * next + channel] + (65536 - weight) * input[2 * k + channel] + 32768;
            output[2 * i + channel] = int16_t(mixed >> 16);
        }
    }
}

ZVControllerAudioPlayout::ZVControllerAudioPlayout(int64_t minimumMs, int64_t maximumMs)
    : minimumFrames_(kFramesPerMillisecond * clampMinimum(minimumMs)),
      maximumFrames_(kFramesPerMillisecond * clampMaximum(minimumMs, maximumMs)),
      settledFrames_(kFramesPerMillisecond *
                     (clampMinimum(minimumMs) + (clampMaximum(minimumMs, maximumMs) - clampMinimum(minimumMs)) / 2)),
      ceilingFrames_(std::max(maximumFrames_ - kStep, settledFrames_)),
      capacity_(maximumFrames_ + kScratchFrames),
      ring_(size_t(2 * capacity_), 0),
      scratch_(size_t(2 * kScratchFrames), 0),
      targetFrames_(settledFrames_) {}

bool ZVControllerAudioPlayout::push(const int16_t* interleaved, int frames) {
    if (frames < 1 || frames > kMaximumPacketFrames) return false;
    int correction;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (playing_ && count_ > maximumFrames_) {
            ++overruns_;
            return false;
        }
        ++packets_;
        if (starved_) {
            // A gap shorter than half a second: the link jitters more than the target covers.
            if (starvedFrames_ <= 23'999) targetFrames_ = std::min(targetFrames_ + kStep, ceilingFrames_);
            starved_ = false;
        }
        if (packets_ > 5) {
            int error = targetFrames_ - count_;
            int errorMs = error * 1000 / 48000;
            int sampleQ8 = errorMs * 256;
            errorQ8_ += (sampleQ8 - errorQ8_) / 16;
            int step = std::clamp(errorQ8_ * 32, -262'144, 262'144);
            int m = correctionQ16_ + step;
            correction_ = m / 65536;
            correctionQ16_ = m - correction_ * 65536;
        }
        correction = correction_;
    }
    int length = std::max(1, frames + correction);
    resampleStereo(interleaved, frames, scratch_.data(), length);

    std::lock_guard<std::mutex> guard(lock_);
    if (count_ + length > capacity_) {
        int discard = std::min(count_, count_ + length - capacity_);
        read_ = (read_ + discard) % capacity_;
        count_ -= discard;
    }
    int write = (read_ + count_) % capacity_;
    int first = std::min(length, capacity_ - write);
    std::copy(scratch_.begin(), scratch_.begin() + 2 * first, ring_.begin() + 2 * write);
    std::copy(scratch_.begin() + 2 * first, scratch_.begin() + 2 * length, ring_.begin());
    count_ += length;
    if (!playing_ && count_ >= targetFrames_) playing_ = true;
    return true;
}

void ZVControllerAudioPlayout::pull(float* left, float* right, size_t frames) {
    size_t taken = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (playing_) {
            taken = std::min(frames, size_t(count_));
            for (size_t i = 0; i < taken; ++i) {
                size_t at = size_t((read_ + int(i)) % capacity_);
                float l = float(ring_[2 * at]) / 32768.0f;
                float r = float(ring_[2 * at + 1]) / 32768.0f;
                if (right) {
                    left[i] = l;
                    right[i] = r;
                } else {
                    left[i] = (l + r) * 0.5f;
                }
            }
            read_ = int((size_t(read_) + taken) % size_t(capacity_));
            count_ -= int(taken);
            playedFrames_ += taken;
            if (taken < frames) {
                ++underruns_;
                playing_ = false;
                starved_ = true;
                starvedFrames_ = int(std::min<size_t>(frames - taken, INT_MAX));
                calm_ = 0;
                lowWater_ = INT_MAX;
                calmWindowCount_ = 0;
            } else {
                lowWater_ = std::min(lowWater_, count_);
                calm_ += int(frames);
                if (calm_ >= kCalmWindowFrames) {
                    lowWaters_[size_t(calmWindowCount_ % 4)] = lowWater_;
                    ++calmWindowCount_;
                    calm_ = 0;
                    lowWater_ = INT_MAX;
                    if (calmWindowCount_ >= 4) {
                        int low = *std::min_element(lowWaters_.begin(), lowWaters_.end());
                        int spare = std::min(std::max(low - kStep, 0), kStep) / 240 * 240;
                        targetFrames_ -= std::min(targetFrames_ - settledFrames_, spare);
                    }
                }
            }
        } else if (starved_) {
            starvedFrames_ = int(std::min<int64_t>(int64_t(starvedFrames_) + int64_t(frames), INT_MAX));
        }
    }
    std::fill(left + taken, left + frames, 0.0f);
    if (right) std::fill(right + taken, right + frames, 0.0f);
}

void ZVControllerAudioPlayout::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    read_ = 0;
    count_ = 0;
    playing_ = false;
    packets_ = 0;
    errorQ8_ = 0;
    correction_ = 0;
    correctionQ16_ = 0;
    targetFrames_ = settledFrames_;
    starved_ = false;
    calm_ = 0;
    lowWater_ = INT_MAX;
    calmWindowCount_ = 0;
}

ZVControllerAudioPlayoutStats ZVControllerAudioPlayout::stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ZVControllerAudioPlayoutStats{uint32_t(count_ * 1000 / 48000), uint32_t(targetFrames_ * 1000 / 48000),
                                         correction_, underruns_, overruns_, playedFrames_};
}

int ZVControllerAudioPlayout::targetFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return targetFrames_;
}

int ZVControllerAudioPlayout::queuedFrames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

bool ZVControllerAudioPlayout::playing() const {
    std::lock_guard<std::mutex> guard(lock_);
    return playing_;
}

int ZVControllerAudioPlayout::errorQ8() const {
    std::lock_guard<std::mutex> guard(lock_);
    return errorQ8_;
}

int ZVControllerAudioPlayout::correction() const {
    std::lock_guard<std::mutex> guard(lock_);
    return correction_;
}

}  // namespace corvessa
