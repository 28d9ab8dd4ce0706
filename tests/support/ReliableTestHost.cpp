#include "support/ReliableTestHost.h"

#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVWireError.h"
#include "platform/Crypto.h"
#include "support/Eventually.h"
#include "support/SendingThrough.h"
#include "support/StreamingTestHost.h"

namespace corvessa::testing {

ReliableTestHost::ReliableTestHost(std::vector<ZVBytes> acceptances)
    : key_(platform::secureRandomBytes(32)),
      transport_(ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto")),
      channel_(reliabledata::hostChannel, 65536, std::nullopt),
      userData_(*transport_, ZVUserDataChannel::kHostChannel, ZVUserDataChannel::kControllerChannel),
      acceptances_(std::move(acceptances)) {
    transport_->configure("-", 0, key_, StreamingTestHost::kHostEpoch);
    thread_ = std::thread([this] { run(); });
}

ReliableTestHost::~ReliableTestHost() {
    stop_ = true;
    thread_.join();
}

void ReliableTestHost::answerHellos(std::vector<ZVBytes> acceptances) {
    std::lock_guard<std::mutex> guard(mutex_);
    acceptances_ = std::move(acceptances);
}

bool ReliableTestHost::send(uint32_t tag, const ZVBytes& message, ZVReliablePriority priority,
                            ZVReliableDataChannel::Completion completion) {
    std::lock_guard<std::mutex> guard(mutex_);
    return channel_.send(tag, {{message, priority}}, std::move(completion));
}

bool ReliableTestHost::sendTaken(uint32_t tag, const ZVBytes& message, std::chrono::milliseconds timeout) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    if (!send(tag, message, ZVReliablePriority::bulk, [taken](bool acknowledged) { *taken = acknowledged; }))
        return false;
    return waitFor([&] { return taken->load(); }, timeout);
}

std::vector<ZVBytes> ReliableTestHost::received(uint32_t tag) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<ZVBytes> found;
    for (const auto& [receivedTag, message] : received_)
        if (receivedTag == tag) found.push_back(message);
    return found;
}

bool ReliableTestHost::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return eventually(condition, timeout, std::chrono::milliseconds(10));
}

void ReliableTestHost::run() {
    auto sendOperation = sendingThrough(*transport_);
    while (!stop_) {
        ZVReceivedDatagram datagram;
        try {
            transport_->receiveDatagram(datagram);
            std::lock_guard<std::mutex> guard(mutex_);
            if (datagram.type == ZVPacketType::hello) {
                for (const auto& acceptance : acceptances_) sendOperation(ZVPacketType::accept, acceptance);
            } else if (datagram.type == ZVPacketType::ping) {
                transport_->answerPing(datagram);
            } else if (datagram.type == reliabledata::fragmentPacketType) {
                channel_.receiveFragment(
                    datagram.payload,
                    [this](uint32_t tag, ZVByteView message) {
                        received_.emplace_back(tag, ZVBytes(message.begin(), message.end()));
                        return true;
                    },
                    sendOperation);
            } else if (datagram.type == reliabledata::acknowledgementPacketType) {
                channel_.receiveAcknowledgement(datagram.payload);
            }
        } catch (const ZVWireError&) {
        }
        std::lock_guard<std::mutex> guard(mutex_);
        channel_.pump(sendOperation);
    }
}

}  // namespace corvessa::testing
