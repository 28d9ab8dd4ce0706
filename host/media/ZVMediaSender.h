#pragma once
// The host's outlet for media packets: every packet goes out through the send operation the
// application gives it (sealed by the link). Video pacing arrives with the screen encoder; until
// then the sender forwards packets at once and stops for good when told.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/Bytes.h"

namespace corvessa {

class ZVMediaSender {
public:
    using Send = std::function<void(uint8_t type, ZVByteView payload)>;

    // frameCapacity: 1..32 frames may wait for the pacer.
    ZVMediaSender(Send send, size_t frameCapacity);

    // False once the video worker has stopped for good or the send failed.
    bool sendPacket(uint8_t type, ZVByteView payload);
    void stopVideoWorker(bool permanently);
    bool stopped() const { return stopped_.load(); }
    size_t frameCapacity() const { return frameCapacity_; }

private:
    const Send send_;
    const size_t frameCapacity_;
    std::atomic<bool> stopped_{false};
};

}  // namespace corvessa
