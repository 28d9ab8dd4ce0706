#pragma once
// The host's end of a session for tests of the real controller: a host-role sealed transport on
// loopback (host epoch 12) with a reliable data channel and a user-data channel, run on a thread
// of its own. It answers pings and hellos, and keeps every reliable message the controller sends
// with its tag.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"

namespace corvessa::testing {

class ReliableTestHost {
public:
    // A hello is answered with one acceptance of each payload, in order; none: not answered.
    explicit ReliableTestHost(std::vector<ZVBytes> acceptances);
    ~ReliableTestHost();
    ReliableTestHost(const ReliableTestHost&) = delete;
    ReliableTestHost& operator=(const ReliableTestHost&) = delete;

    const ZVBytes& key() const { return key_; }
    uint16_t port() const { return transport_->boundPort(); }
    ZVUserDataChannel& userData() { return userData_; }
    void answerHellos(std::vector<ZVBytes> acceptances);

    // Puts a message on the channel; false when the channel would not take it.
    bool send(uint32_t tag, const ZVBytes& message, ZVReliablePriority priority,
              ZVReliableDataChannel::Completion completion = {});
    // Sends on the bulk lane (an untaken message holds back nothing); true once taken.
    bool sendTaken(uint32_t tag, const ZVBytes& message, std::chrono::milliseconds timeout);
    // Every message received with that tag so far, in arrival order.
    std::vector<ZVBytes> received(uint32_t tag);
    // Checked every 10 ms; whether it held in time.
    static bool waitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void run();

    ZVBytes key_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::mutex mutex_;
    ZVReliableDataChannel channel_;
    ZVUserDataChannel userData_;
    std::vector<ZVBytes> acceptances_;
    std::vector<std::pair<uint32_t, ZVBytes>> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace corvessa::testing
