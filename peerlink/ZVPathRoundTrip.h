#pragma once
// Condenses the reliable data channel's round-trip samples into the figures media pressure
// compares: the fastest recent time, a slower 100 ms floor, the jitter between them, a recent
// minimum whose window follows the jitter, and a slowly moving typical time with its lowest value.
// Works in 25 ms buckets and one-second jitter periods; cheap enough for every acknowledgement.
// A plain value: its holder's lock guards it.
#include <array>
#include <cstdint>

namespace corvessa {

struct ZVPathRoundTrip {
    // Minimum of a value over rolling 15-second windows, remembering the window before, so the
    // floor covers 15 to 30 seconds of history.
    struct MinimumWindow {
        uint64_t startedAt = 0;  // 0 = never started
        double current = 0;
        double previous = 0;  // 0 when there was none or it is stale

        void update(uint64_t now, double value);
        // `current`, or `previous` when that is lower and known.
        double floor() const;
    };

    static constexpr uint64_t bucketMilliseconds = 25;
    static constexpr uint64_t slowWindowMilliseconds = 100;
    static constexpr uint64_t periodMilliseconds = 1000;

    uint64_t samples = 0;
    uint64_t lastSampleAt = 0;
    double fastMilliseconds = 0;
    double slowMilliseconds = 0;
    double jitterMilliseconds = 0;
    double recentMilliseconds = 0;
    double typicalMilliseconds = 0;
    double floorMilliseconds = 0;
    std::array<uint64_t, 4> bucketStart{};
    std::array<double, 4> bucketLowest{};
    int bucket = 0;
    uint64_t secondStart = 0;
    double secondSpread = 0;
    int64_t secondSamples = 0;
    std::array<double, 4> secondJitter{};
    int64_t seconds = 0;

    // Adds one sample; returns the window (25 or 100 ms) used for `recentMilliseconds`.
    uint64_t update(double sampleMilliseconds, uint64_t now);
    // `fastMilliseconds`, lowered to the lowest sample of every bucket begun less than `window`
    // before now.
    double windowMinimum(uint64_t window, uint64_t now) const;
};

}  // namespace corvessa
