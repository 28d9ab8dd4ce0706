#pragma once
// The host's side of a session as little as a controller test needs: a host-role transport on
// loopback that accepts the controller's hello, keeps every datagram it receives, and streams
// video frames (cut into type-32 fragments, one of which can be left out) and audio packets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVEncodedFrame.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"

namespace corvessa::testing {

// The 31 positional arguments of a controller session against a host on 127.0.0.1:hostPort with
// the given key (peer platform "darwin", request ID `requestID`, send epoch `sendEpoch`).
std::vector<std::string> controllerSessionArguments(uint16_t hostPort, const ZVBytes& key,
                                                    const std::string& requestID = "req-7", uint32_t sendEpoch = 11,
                                                    const std::string& sessionID = "session-77");

class StreamingTestHost {
public:
    static constexpr uint32_t kHostEpoch = 12;

    StreamingTestHost();
    ~StreamingTestHost();

    const ZVBytes& key() const { return key_; }
    uint16_t port() const { return transport_->boundPort(); }
    ZVUserDataChannel& userData() { return userData_; }

    // Sends the frame's fragments in order under the host's next frame ID, leaving out those whose
    // index is in `drop`.
    void sendFrame(const ZVEncodedFrame& frame, const std::set<uint16_t>& drop = {});
    void sendAudioPacket(ZVByteView packet);

    // Payloads of every datagram of this type received so far.
    std::vector<ZVBytes> payloads(uint8_t type) const;
    size_t count(uint8_t type) const;
    // The 16-byte input records received, in arrival order: pointer motion as it came, numbered
    // records once each (resends left out).
    std::vector<ZVBytes> inputRecords() const;
    bool waitFor(uint8_t type, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool accepted() const { return accepted_; }
    // The texts of the controller's whole user-data messages of this kind, in arrival order.
    std::vector<std::string> messages(uint32_t kind) const;
    bool waitForMessage(uint32_t kind, size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    void receive();

    ZVBytes key_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    ZVUserDataChannel userData_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    uint32_t nextFrameID_ = 1;
    mutable std::mutex lock_;
    std::vector<std::pair<uint8_t, ZVBytes>> received_;
    std::vector<ZVUserDataMessage> messages_;
    std::thread receiver_;
};

}  // namespace corvessa::testing
