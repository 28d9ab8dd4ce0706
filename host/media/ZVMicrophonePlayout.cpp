#include "host/media/ZVMicrophonePlayout.h"

#include <algorithm>
#include <cstring>

namespace corvessa {

namespace {

constexpr int64_t kStarvedLimit = 2147483647;
constexpr int64_t kCalmWindow = 240000;  // 5 s
constexpr int kTrimMargin = 3840;        // 80 ms above the target
constexpr int kStarvationStep = 960;     // 20 ms
constexpr int64_t kLowWaterMargin = 480;
constexpr int64_t kLargestCut = 960;
constexpr int64_t kCutStep = 240;
constexpr int64_t kRateLimit = 546;      // 546 / 65536: about 0.83 %

}  // namespace

void resampleLinear(const int16_t* source, size_t n, int16_t* destination, size_t m) {
    if (m == 0 || n == 0) return;
    if (n == m) {
        std::memcpy(destination, source, n * sizeof(int16_t));
        return;
    }
    if (n == 1 || m == 1) {
        std::fill_n(destination, m, source[0]);
        return;
    }
    for (size_t i = 0; i < m; ++i) {
        int64_t a = int64_t(n - 1) * int64_t(i) * 65536 / int64_t(m - 1);
        size_t j = size_t(a >> 16);
        int64_t f = a & 0xFFFF;
        int64_t mixed = (65536 - f) * source[j] + f * source[std::min(j + 1, n - 1)] + 32768;
        destination[i] = int16_t(mixed >> 16);  // arithmetic shift: exact halves round up
    }
}

ZVMicrophonePlayout::ZVMicrophonePlayout() : ring_(kRingSamples, 0), input_(kInputSamples, 0) {}

void ZVMicrophonePlayout::reset() {
    read_ = 0;
    count_ = 0;
    target_ = kResetTarget;
    playing_ = false;
    starved_ = false;
    starvedSamples_ = 0;
    calm_ = 0;
    lowWater_ = INT64_MAX;
    calmWindowCount_ = 0;
    errorQ8_ = 0;
    skewQ16_ = 0;
    underruns_ = 0;
    trimmedSamples_ = 0;
    overflowSamples_ = 0;
}

void ZVMicrophonePlayout::copyOut(int16_t* destination, size_t n) const {
    n = std::min(n, size_t(count_));
    size_t first = std::min(n, size_t(kRingSamples - read_));
    std::memcpy(destination, ring_.data() + read_, first * sizeof(int16_t));
    std::memcpy(destination + first, ring_.data(), (n - first) * sizeof(int16_t));
}

void ZVMicrophonePlayout::consume(int k) {
    read_ = (read_ + k) % kRingSamples;
    count_ -= k;
}

void ZVMicrophonePlayout::push(const int16_t* samples, size_t n) {
    if (n == 0) return;
    if (n > size_t(kRingSamples)) {
        overflowSamples_ += n - size_t(kRingSamples);
        samples += n - size_t(kRingSamples);
        n = size_t(kRingSamples);
    }
    if (starved_) {
        // A short silence means the queue ran too low: aim higher. A long one was a pause.
        if (starvedSamples_ < kRingSamples) target_ = std::min(target_ + kStarvationStep, kMaximumTarget);
        starved_ = false;
    }
    int free = kRingSamples - count_;
    if (int(n) > free) {
        int excess = int(n) - free;
        overflowSamples_ += uint64_t(excess);
        consume(excess);
    }
    int write = (read_ + count_) % kRingSamples;
    size_t first = std::min(n, size_t(kRingSamples - write));
    std::memcpy(ring_.data() + write, samples, first * sizeof(int16_t));
    std::memcpy(ring_.data(), samples + first, (n - first) * sizeof(int16_t));
    count_ += int(n);
    if (count_ > target_ + kTrimMargin) {
        trimmedSamples_ += uint64_t(count_ - target_);
        consume(count_ - target_);
        errorQ8_ = 0;
    }
}

void ZVMicrophonePlayout::render(int16_t* out, size_t n) {
    if (n == 0) return;
    n = std::min(n, kMaximumStep);
    if (!playing_) {
        if (count_ < 1 || count_ < target_) {
            std::fill_n(out, n, int16_t(0));
            if (starved_) starvedSamples_ = std::min(starvedSamples_ + int64_t(n), kStarvedLimit);
            return;
        }
        playing_ = true;
        errorQ8_ = 0;
        skewQ16_ = 0;
    }
    if (count_ < int(n)) {
        int queued = count_;
        copyOut(out, size_t(queued));
        std::fill_n(out + queued, n - size_t(queued), int16_t(0));
        consume(queued);
        playing_ = false;
        starved_ = true;
        starvedSamples_ = int64_t(n) - queued;
        calm_ = 0;
        lowWater_ = INT64_MAX;
        calmWindowCount_ = 0;
        ++underruns_;
        return;
    }
    // Rate correction: a first-order filter of the queue error steers how many queued samples
    // one step consumes.
    int64_t e = int64_t(count_) - target_;
    errorQ8_ += (e * 256 - errorQ8_) / 16;
    int64_t r = std::clamp<int64_t>(errorQ8_ / 720, -kRateLimit, kRateLimit);
    skewQ16_ += r * int64_t(n);
    int64_t w = skewQ16_ / 65536;
    skewQ16_ -= w * 65536;
    int k = int(std::max<int64_t>(std::min<int64_t>(int64_t(n) + w, count_), 1));
    copyOut(input_.data(), size_t(k));
    resampleLinear(input_.data(), size_t(k), out, n);
    consume(k);

    // Calm windows: after 20 s without an underrun the target may come down, keeping 10 ms of
    // margin above the lowest level of the last four windows.
    lowWater_ = std::min<int64_t>(lowWater_, count_);
    calm_ += int64_t(n);
    if (calm_ >= kCalmWindow) {
        lowWaters_[size_t(calmWindowCount_ % 4)] = lowWater_;
        ++calmWindowCount_;
        int64_t cut = 0;
        if (calmWindowCount_ >= 4) {
            int64_t lowest = *std::min_element(lowWaters_.begin(), lowWaters_.end());
            cut = std::min(std::max<int64_t>(lowest - kLowWaterMargin, 0), kLargestCut) / kCutStep * kCutStep;
        }
        target_ -= int(std::min<int64_t>(target_ - kMinimumTarget, cut));
        calm_ = 0;
        lowWater_ = INT64_MAX;
    }
}

}  // namespace corvessa
