#pragma once
// The controller's playout of the host's sound as the application drives it: packets in, a
// sequence reset on a new link, statistics, and a stop that ends it for good. The Opus playout
// engine arrives with the media subsystem; until then packets are counted and dropped.
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/Bytes.h"

namespace corvessa {

struct ZVControllerAudioPlayoutStats {
    double queuedMs = 0;
    double targetMs = 0;
    int64_t correctionFrames = 0;
    uint64_t underruns = 0;
    uint64_t overruns = 0;
    uint64_t playedFrames = 0;
};

class ZVAudioPlayer {
public:
    ZVAudioPlayer(int64_t minimumBufferMs, int64_t maximumBufferMs);

    std::function<void(uint64_t frames)> onConnected;
    std::function<void(const ZVControllerAudioPlayoutStats&)> onPlayout;

    void enqueuePacket(ZVByteView payload, bool muted);
    void resetSequence();
    ZVControllerAudioPlayoutStats stats() const;
    // Stops playout and forgets its state; packets after a stop are dropped.
    void stop();

    bool stopped() const;
    uint64_t packetsReceived() const;
    int64_t minimumBufferMs() const { return minimumBufferMs_; }
    int64_t maximumBufferMs() const { return maximumBufferMs_; }

private:
    const int64_t minimumBufferMs_;
    const int64_t maximumBufferMs_;
    mutable std::mutex lock_;
    bool stopped_ = false;
    uint64_t packets_ = 0;
};

}  // namespace corvessa
