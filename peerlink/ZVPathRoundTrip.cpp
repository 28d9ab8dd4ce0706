#include "peerlink/ZVPathRoundTrip.h"

#include <algorithm>

namespace corvessa {

namespace {
constexpr uint64_t minimumWindowMilliseconds = 15000;
}

void ZVPathRoundTrip::MinimumWindow::update(uint64_t now, double value) {
    bool running = startedAt != 0 && startedAt <= now;
    if (running && now - startedAt < minimumWindowMilliseconds) {
        current = std::min(current, value);
        return;
    }
    // The finished window stays useful only when it ended just now; after a long silence its
    // minimum says nothing about the path any more.
    bool adjacent = running && now - startedAt < 2 * minimumWindowMilliseconds;
    previous = adjacent ? current : 0;
    current = value;
    startedAt = std::max<uint64_t>(now, 1);
}

double ZVPathRoundTrip::MinimumWindow::floor() const {
    return (previous > 0 && previous < current) ? previous : current;
}

double ZVPathRoundTrip::windowMinimum(uint64_t window, uint64_t now) const {
    double lowest = fastMilliseconds;
    for (size_t i = 0; i < bucketStart.size(); ++i) {
        uint64_t start = bucketStart[i];
        if (start != 0 && start <= now && now - start < window) lowest = std::min(lowest, bucketLowest[i]);
    }
    return lowest;
}

uint64_t ZVPathRoundTrip::update(double sampleMilliseconds, uint64_t now) {
    uint64_t t = std::max<uint64_t>(now, 1);
    double s = std::max(sampleMilliseconds, 1.0);
    if (samples == 0) {
        bucket = 0;
        bucketStart[0] = t;
        bucketLowest[0] = s;
        secondStart = t;
    } else {
        uint64_t start = bucketStart[size_t(bucket)];
        if (t < start || t - start >= bucketMilliseconds) {
            // The typical time moves once per bucket, towards the slow value seen so far.
            typicalMilliseconds += (slowMilliseconds - typicalMilliseconds) / 32;
            floorMilliseconds = std::min(floorMilliseconds, typicalMilliseconds);
            bucket = (bucket + 1) % 4;
            bucketStart[size_t(bucket)] = t;
            bucketLowest[size_t(bucket)] = s;
        } else {
            bucketLowest[size_t(bucket)] = std::min(bucketLowest[size_t(bucket)], s);
        }
        if (t < secondStart || t - secondStart >= periodMilliseconds) {
            if (secondSamples > 0) {
                secondJitter[size_t(seconds % 4)] = secondSpread / double(secondSamples);
                seconds += 1;
            }
            secondSpread = 0;
            secondSamples = 0;
            secondStart = t;
        }
    }
    fastMilliseconds = bucketLowest[size_t(bucket)];
    slowMilliseconds = windowMinimum(slowWindowMilliseconds, t);
    secondSpread += fastMilliseconds - slowMilliseconds;
    secondSamples += 1;

    if (seconds < 2) {
        jitterMilliseconds = 8;
    } else {
        int64_t closed = std::min<int64_t>(seconds, 4);
        double lowest = secondJitter[0];
        for (int64_t i = 1; i < closed; ++i) lowest = std::min(lowest, secondJitter[size_t(i)]);
        jitterMilliseconds = lowest;
    }
    uint64_t window = jitterMilliseconds > 4 ? slowWindowMilliseconds : bucketMilliseconds;
    recentMilliseconds = windowMinimum(window, t);
    if (!(typicalMilliseconds > 0)) {
        typicalMilliseconds = slowMilliseconds;
        floorMilliseconds = slowMilliseconds;
    }
    samples += 1;
    lastSampleAt = t;
    return window;
}

}  // namespace corvessa
