#include "support/TestController.h"

#include <nlohmann/json.hpp>

#include "peerlink/ZVDatagramFormat.h"
#include "platform/Crypto.h"

namespace corvessa::testing {

namespace {

std::string randomHex(size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : platform::secureRandomBytes(bytes)) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

ZVBytes keyBytes(const std::string& hex) {
    ZVBytes key;
    for (size_t i = 0; i < hex.size(); i += 2) key.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return key;
}

}  // namespace

TestController::TestController(std::map<std::string, std::optional<std::string>> environment) {
    transport_ = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "127.0.0.1");
    userData_ = std::make_unique<ZVUserDataChannel>(*transport_, ZVUserDataChannel::kControllerChannel,
                                                    ZVUserDataChannel::kHostChannel);
    ChildProcess::Options options;
    options.environment = std::move(environment);
    options.environment["DISPLAY"] = std::nullopt;
    sessionID_ = "test-" + randomHex(4);
    std::vector<std::string> arguments(18, "-");
    arguments[0] = sessionID_;
    arguments[3] = "10";  // bitrate
    arguments[4] = "30";  // frame rate
    arguments[5] = "0";   // H.264
    arguments[11] = "0";  // any port
    arguments[15] = "0";
    arguments[16] = "0";
    arguments[17] = "30";
    arguments.push_back("127.0.0.1");
    host_ = ChildProcess::spawn(CORVESSA_HOST_BIN, arguments, options);
}

TestController::~TestController() = default;

bool TestController::configurePeer(uint32_t featureFlags) {
    if (hostPort_ == 0) {
        auto listener = host_->waitForEvent("media-listener");
        if (!listener) return false;
        hostPort_ = uint16_t(nlohmann::json::parse(*listener)["port"].get<int>());
    }
    std::string key = randomHex(32);
    uint32_t hostEpoch = 1 + platform::secureRandomBytes(1)[0];
    std::string request = "req-" + randomHex(4);
    host_->writeLine("ZV_PEER 127.0.0.1 " + std::to_string(transport_->boundPort()) + " " + key + " " +
                     std::to_string(hostEpoch) + " " + randomHex(32) + " " + request + " " + randomHex(16) +
                     " features1:" + request + ":" + std::to_string(featureFlags) + ":60:" +
                     (featureFlags ? "2" : "0"));
    auto configured = host_->waitForEvent("peer-configured");
    if (!configured || nlohmann::json::parse(*configured)["status"] != 0) return false;
    transport_->configure("127.0.0.1", hostPort_, keyBytes(key), 1 + platform::secureRandomBytes(1)[0]);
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
    if (auto message = userData_->receive(datagram)) messages_.emplace_back(message->dataID, message->text);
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
