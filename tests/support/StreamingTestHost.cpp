#include "support/StreamingTestHost.h"

#include "common/Hex.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVVideoFragment.h"
#include "platform/Crypto.h"

namespace corvessa::testing {

std::vector<std::string> controllerSessionArguments(uint16_t hostPort, const ZVBytes& key,
                                                    const std::string& requestID, uint32_t sendEpoch,
                                                    const std::string& sessionID) {
    // Index 0 here is the controller's position 1: the spawner puts the program path first.
    return {sessionID, "peer-identity", "0", "0", "1920", "1080", "60", "0", "Speakers", "0", "0",
            "0", "1", "0", "0", "0", "20", "60", "0", "20", "2",
            "1", "127.0.0.1", std::to_string(hostPort), hexStringFromData(key), "0", "auto", "darwin", requestID,
            std::string(64, 'c'), std::to_string(sendEpoch)};
}

StreamingTestHost::StreamingTestHost()
    : key_(platform::secureRandomBytes(32)),
      transport_(ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto")),
      userData_(*transport_, ZVUserDataChannel::kHostChannel, ZVUserDataChannel::kControllerChannel) {
    transport_->configure("-", 0, key_, kHostEpoch);
    receiver_ = std::thread([this] { receive(); });
}

StreamingTestHost::~StreamingTestHost() {
    stop_ = true;
    receiver_.join();
}

void StreamingTestHost::receive() {
    while (!stop_) {
        ZVReceivedDatagram datagram;
        try {
            transport_->receiveDatagram(datagram);
        } catch (const ZVWireError&) {
            continue;
        }
        if (datagram.type == ZVPacketType::controllerUserDataText || datagram.type == ZVPacketType::userDataFragment) {
            // Answers a completed message with its delivery acknowledgement.
            if (auto message = userData_.receive(datagram)) {
                std::lock_guard<std::mutex> guard(lock_);
                messages_.push_back(std::move(*message));
            }
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            received_.emplace_back(datagram.type, datagram.payload);
        }
        if (datagram.type == ZVPacketType::reliableInput && datagram.payload.size() == 20) {
            // Numbered input is acknowledged as a host does, so the controller stops resending it.
            try {
                transport_->sendApplicationDatagram(ZVPacketType::reliableInputAcknowledgement,
                                                    ZVBytes(datagram.payload.begin(), datagram.payload.begin() + 4));
            } catch (const ZVWireError&) {
            }
        }
        if (datagram.type == ZVPacketType::hello) {
            try {
                transport_->sendApplicationDatagram(ZVPacketType::accept, {});
                accepted_ = true;
            } catch (const ZVWireError&) {
            }
        }
    }
}

std::vector<std::string> StreamingTestHost::messages(uint32_t kind) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> texts;
    for (const auto& message : messages_) {
        if (message.dataID == kind) texts.push_back(message.text);
    }
    return texts;
}

bool StreamingTestHost::waitForMessage(uint32_t kind, size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (messages(kind).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void StreamingTestHost::sendFrame(const ZVEncodedFrame& encoded, const std::set<uint16_t>& drop) {
    // Frame IDs count on across clips, as the host's own counter does.
    ZVEncodedFrame frame = encoded;
    frame.id = nextFrameID_++;
    ZVBytes fragment;
    uint32_t count = videoFragmentCount(frame.bytes.size());
    for (uint32_t index = 0; index < count; ++index) {
        if (drop.contains(uint16_t(index))) continue;
        writeVideoFragment(frame, uint16_t(index), fragment);
        transport_->sendApplicationDatagram(ZVPacketType::videoFragment, fragment);
    }
}

void StreamingTestHost::sendAudioPacket(ZVByteView packet) {
    transport_->sendApplicationDatagram(ZVPacketType::audioPacket, packet);
}

std::vector<ZVBytes> StreamingTestHost::payloads(uint8_t type) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<ZVBytes> matching;
    for (const auto& [t, payload] : received_) {
        if (t == type) matching.push_back(payload);
    }
    return matching;
}

std::vector<ZVBytes> StreamingTestHost::inputRecords() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<ZVBytes> records;
    std::set<uint32_t> numbered;
    for (const auto& [type, payload] : received_) {
        if (type == ZVPacketType::inputRecord && payload.size() == 16) records.push_back(payload);
        if (type == ZVPacketType::reliableInput && payload.size() == 20) {
            uint32_t sequence = uint32_t(payload[0]) | uint32_t(payload[1]) << 8 | uint32_t(payload[2]) << 16 |
                                uint32_t(payload[3]) << 24;
            if (numbered.insert(sequence).second) records.emplace_back(payload.begin() + 4, payload.end());
        }
    }
    return records;
}

size_t StreamingTestHost::count(uint8_t type) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& entry : received_) n += entry.first == type;
    return n;
}

bool StreamingTestHost::waitFor(uint8_t type, size_t wanted, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(type) < wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace corvessa::testing
