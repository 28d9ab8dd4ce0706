// Two reliable data channels on two sealed transports, with a lossy UDP relay between the
// sockets, driven the way the programs drive them: receive loops that send their acknowledgements
// and refill their sending once the datagrams read ahead are handled (the host after every run,
// the controller when acknowledgements came in), and the controller's 10 ms tick. Real time, so
// only generous deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "peerlink/ZVAcknowledgementBatch.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "platform/Crypto.h"
#include "support/LossyLink.h"
#include "support/SendingThrough.h"

using namespace corvessa;
using namespace corvessa::reliabledata;
using namespace std::chrono_literals;

namespace {

class Program {
public:
    Program(std::shared_ptr<ZVSecureDatagramTransport> transport, uint8_t channel, bool host)
        : transport_(std::move(transport)), channel_(channel, 65536, std::nullopt), host_(host) {}
    ~Program() { stop(); }

    void start() {
        threads_.emplace_back([this] { receiveLoop(); });
        if (!host_) threads_.emplace_back([this] { pumpTick(); });
    }
    void stop() {
        running_ = false;
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }
    ZVReliableDataChannel& channel() { return channel_; }
    std::map<std::pair<uint32_t, ZVBytes>, int> delivered() {
        std::lock_guard<std::mutex> guard(mutex_);
        return delivered_;
    }
    size_t deliveredCount() {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t n = 0;
        for (auto& entry : delivered_) n += size_t(entry.second);
        return n;
    }

private:
    void receiveLoop() {
        auto sendOp = corvessa::testing::sendingThrough(*transport_);
        // Acknowledgements leave in batches once the datagrams read ahead are handled.
        ZVAcknowledgementBatch acknowledgements([this](uint8_t type, std::span<const ZVByteView> payloads) {
            return transport_->sendApplicationDatagrams(type, payloads).sent;
        });
        auto acknowledge = acknowledgements.operation();
        auto deliverOp = [this](uint32_t tag, ZVByteView message) {
            std::lock_guard<std::mutex> guard(mutex_);
            delivered_[{tag, ZVBytes(message.begin(), message.end())}] += 1;
            return true;
        };
        ZVReceivedDatagram datagram;
        bool acknowledged = false;
        while (running_) {
            try {
                transport_->receiveDatagram(datagram);
                if (datagram.type == fragmentPacketType)
                    channel_.receiveFragment(datagram.payload, deliverOp, acknowledge);
                if (datagram.type == acknowledgementPacketType) {
                    channel_.receiveAcknowledgement(datagram.payload);
                    acknowledged = true;
                }
            } catch (const ZVWireError& error) {
                if (error.kind() == ZVWireError::Kind::socketFailure) std::this_thread::sleep_for(2ms);
            }
            if (transport_->readAheadPending()) continue;
            acknowledgements.flush();
            // The host refills after every run it read, the controller when acknowledgements came.
            if (host_ || acknowledged) channel_.pump(sendOp);
            acknowledged = false;
        }
    }
    void pumpTick() {
        auto sendOp = corvessa::testing::sendingThrough(*transport_);
        while (running_) {
            std::this_thread::sleep_for(10ms);
            channel_.pump(sendOp);
        }
    }

    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    ZVReliableDataChannel channel_;
    const bool host_;
    std::atomic<bool> running_{true};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::map<std::pair<uint32_t, ZVBytes>, int> delivered_;
};

ZVBytes noise(size_t size, uint32_t seed) {
    ZVBytes bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    return bytes;
}

}  // namespace

TEST(ReliableDataOverTransports, MessagesCrossALossyRelayOnceAndWhole) {
    ZVBytes key = platform::secureRandomBytes(32);
    auto hostTransport = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "127.0.0.1");
    auto controllerTransport = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "auto");
    corvessa::testing::LossyUdpRelay relay(hostTransport->boundPort(), {0.05, 0.05, 0.10, 21});
    hostTransport->configure("-", 0, key, 1);
    controllerTransport->configure("127.0.0.1", relay.port(), key, 1);

    Program host(hostTransport, hostChannel, true), controller(controllerTransport, controllerChannel, false);
    // The host learns its peer (the relay) from the controller's first datagram that gets through.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        controllerTransport->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload("relay"));
        try {
            connected = hostTransport->receiveDatagram().type == ZVPacketType::hello;
        } catch (const ZVWireError&) {
        }
    }
    ASSERT_TRUE(connected);
    host.start();
    controller.start();

    ZVBytes download = noise(262144, 1), upload = noise(200000, 2);
    std::vector<ZVBytes> texts;
    ASSERT_TRUE(host.channel().send(fileTag, {{download, ZVReliablePriority::bulk}}));
    ASSERT_TRUE(controller.channel().send(fileTag, {{upload, ZVReliablePriority::bulk}}));
    for (uint32_t i = 0; i < 20; ++i) {
        texts.push_back(noise(100 + i * 300, 10 + i));
        texts.back().push_back(0);
        ASSERT_TRUE(controller.channel().send(clipboardTextTag, {{texts.back(), ZVReliablePriority::control}}));
    }

    deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline &&
           (controller.deliveredCount() < 1 || host.deliveredCount() < 21 ||
            host.channel().statistics().queuedMessages > 0 || controller.channel().statistics().queuedMessages > 0))
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);  // late repeats must not bring a second delivery
    host.stop();
    controller.stop();

    auto atController = controller.delivered();
    ASSERT_EQ(atController.size(), 1u);
    EXPECT_EQ((atController[{fileTag, download}]), 1);
    auto atHost = host.delivered();
    ASSERT_EQ(atHost.size(), 21u);
    EXPECT_EQ((atHost[{fileTag, upload}]), 1);
    for (const auto& text : texts) EXPECT_EQ((atHost[{clipboardTextTag, text}]), 1);
    EXPECT_EQ(host.channel().statistics().queuedMessages, 0u);
    EXPECT_EQ(controller.channel().statistics().queuedMessages, 0u);
    EXPECT_GT(relay.dropped(), 0u);
}
