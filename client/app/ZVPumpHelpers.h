#pragma once
// Small pieces of the controller's periodic work: the window of pings awaiting their pong, the
// encode-time text of the metrics event, and the once-a-second stream sample.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "session/ZVRemoteHostTelemetryState.h"
#include "client/media/ZVStreamSample.h"
#include "client/media/ZVVideoDecoder.h"
#include "peerlink/ZVMediaReceiver.h"

namespace corvessa {

// Pings in flight: (value sent, time the send took). Only the latest ping gives a round trip.
class ZVPingTimingWindow {
public:
    static constexpr size_t capacity = 8;

    void record(uint64_t value, uint64_t sendDurationNs);
    // The round trip in ns for a pong echoing value, elapsedNs after it was sent; none for an
    // unknown value or one that is not the latest ping. Every entry with that value goes.
    std::optional<uint64_t> match(uint64_t value, uint64_t elapsedNs);
    size_t size() const { return entries_.size(); }
    uint64_t latestCounter() const { return latestCounter_; }

private:
    struct Entry {
        uint64_t value;
        uint64_t sendDurationNs;
    };
    std::deque<Entry> entries_;
    uint64_t latestCounter_ = 0;
};

// "null" when there is no finite, non-negative value, else the value with three decimals.
std::string formatEncodeMilliseconds(std::optional<double> value);

// Everything the once-a-second "metrics" event reports.
struct ZVMetricsSample {
    double fps = 0;
    std::optional<double> encodeMs;
    ZVVideoDecoderStatistics decoder;
    ZVMediaReceiverCounters video;  // the link's: frames lost, rebuilt from parity, parity received
    double networkMs = 0;
    bool hevc = true;
    ZVRemoteMediaTelemetryReport remote;
    int64_t width = 0;
    int64_t height = 0;
    int64_t refreshRate = 0;
    bool resourceFallback = false;
};

// The "metrics" event object; the host's texts are quoted as JSON strings.
std::string metricsEventJSON(const ZVMetricsSample& sample);

class ZVStreamSampler {
public:
    // Takes the counters as the new baseline; gives a sample only when there was an earlier
    // baseline, fragments arrived in total, and no counter went backwards (a new receiver after a
    // reconnect only restarts the baseline).
    std::optional<ZVStreamSample> take(const ZVMediaReceiverCounters& counters, uint64_t nowMs, double renderedFps,
                                       double rttMs, bool transportAlive);

private:
    std::optional<ZVMediaReceiverCounters> previous_;
    uint64_t previousAt_ = 0;
};

}  // namespace corvessa
