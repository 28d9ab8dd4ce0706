#include "support/TestController.h"

#include "peerlink/ZVDatagramFormat.h"
#include "platform/Crypto.h"

namespace corvessa::testing {

TestController::TestController(std::map<std::string, std::optional<std::string>> environment,
                               TestHostLaunch launch) {
    transport_ = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "127.0.0.1");
    userData_ = std::make_unique<ZVUserDataChannel>(*transport_, ZVUserDataChannel::kControllerChannel,
                                                    ZVUserDataChannel::kHostChannel);
    ChildProcess::Options options;
    options.environment = std::move(environment);
    if (!options.environment.contains("DISPLAY")) options.environment["DISPLAY"] = std::nullopt;
    if (launch.sessionID.empty()) launch.sessionID = "test-" + randomHex(4);
    sessionID_ = launch.sessionID;
    host_ = ChildProcess::spawn(CORVESSA_HOST_BIN, launch.arguments(), options);
}

TestController::~TestController() = default;

bool TestController::configurePeer(uint32_t featureFlags) {
    if (hostPort_ == 0) {
        auto port = awaitHostMediaPort(*host_);
        if (!port) return false;
        hostPort_ = *port;
    }
    uint32_t hostEpoch = 1 + platform::secureRandomBytes(1)[0];
    auto key = configureHostPeer(*host_, transport_->boundPort(), hostEpoch,
                                 std::to_string(featureFlags) + ":60:" + (featureFlags ? "2" : "0"));
    if (!key) return false;
    transport_->configure("127.0.0.1", hostPort_, *key, 1 + platform::secureRandomBytes(1)[0]);
    return true;
}

bool TestController::admit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        send(ZVPacketType::hello, makeHelloPayload(sessionID_));
        ZVReceivedDatagram datagram;
        try {
            transport_->receiveDatagram(datagram);
        } catch (const ZVWireError&) {
            continue;
        }
        if (datagram.type == ZVPacketType::accept) return true;
    }
    return false;
}

void TestController::send(uint8_t type, ZVByteView payload) {
    try {
        transport_->sendApplicationDatagram(type, payload);
    } catch (const ZVWireError&) {
    }
}

void TestController::message(uint32_t kind, const std::string& text) { userData_->sendText(kind, text); }

void TestController::pollOnce() {
    ZVReceivedDatagram datagram;
    try {
        transport_->receiveDatagram(datagram);
    } catch (const ZVWireError&) {
        return;
    }
    if (datagram.type == ZVPacketType::ping) {
        transport_->answerPing(datagram);
        return;
    }
    if (datagram.type == ZVPacketType::hostUserDataText || datagram.type == ZVPacketType::userDataFragment) {
        if (auto message = userData_->receive(datagram)) messages_.emplace_back(message->dataID, message->text);
        return;
    }
    if (onDatagram_) onDatagram_(datagram);
}

void TestController::pump(std::chrono::milliseconds duration) {
    auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) pollOnce();
}

std::optional<std::string> TestController::awaitMessage(uint32_t kind, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
            if (it->first != kind) continue;
            std::string text = it->second;
            messages_.erase(it);
            return text;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pollOnce();
    }
}

std::vector<std::string> TestController::takeMessages(uint32_t kind) {
    std::vector<std::string> texts;
    for (auto it = messages_.begin(); it != messages_.end();) {
        if (it->first == kind) {
            texts.push_back(it->second);
            it = messages_.erase(it);
        } else {
            ++it;
        }
    }
    return texts;
}

}  // namespace corvessa::testing
