#pragma once
// The controller's keyframe requests as its receive loop sends them in the video benchmarks:
// after a loss or a refused frame, at most one every 250 ms; a keyframe that arrives lets the
// next request go at once.
#include <atomic>
#include <cstdint>

#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Clock.h"

class KeyframeRequester {
public:
    // Sends on `controller`; counts each request sent in `sent`.
    KeyframeRequester(corvessa::ZVSecureDatagramTransport& controller, std::atomic<uint64_t>& sent)
        : controller_(controller), sent_(sent) {}

    void request() {
        uint64_t now = corvessa::platform::uptimeNanoseconds();
        if (lastRequest_ != 0 && now - lastRequest_ < 250'000'000) return;
        lastRequest_ = now;
        ++sent_;
        uint8_t reason = 1;
        controller_.sendApplicationDatagram(corvessa::ZVPacketType::keyframeRequest, corvessa::ZVByteView(&reason, 1));
    }
    void keyFrameArrived() { lastRequest_ = 0; }

private:
    corvessa::ZVSecureDatagramTransport& controller_;
    std::atomic<uint64_t>& sent_;
    uint64_t lastRequest_ = 0;
};
