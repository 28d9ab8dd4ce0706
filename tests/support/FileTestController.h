#pragma once
// The controller's end of a session for tests of the real host's file side: the real host
// program started with the environment the test gives, and a controller-role sealed transport on
// loopback with a reliable data channel. The link runs only inside the test's own calls: each
// pass receives one datagram (answering pings, keeping every file message the host sends) and
// pumps the channel.
//
// Header-only, so that only the test binaries that use it link the file services.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/transfer/ZVFileMessage.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVWireError.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/SendingThrough.h"
#include "support/TestHostLaunch.h"

namespace corvessa::testing {

class FileTestController {
public:
    // Starts the host with the environment given under a fresh session ID that begins with the
    // prefix. Unless the environment names a display, the host shows the in-memory one: without
    // any, it ends the guest's session once capture gives up, which a slow machine reaches while
    // a test still runs.
    FileTestController(const std::string& sessionPrefix, std::map<std::string, std::optional<std::string>> environment)
        : transport_(ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "127.0.0.1")),
          channel_(reliabledata::controllerChannel, 65536, std::nullopt) {
        ChildProcess::Options options;
        options.environment = std::move(environment);
        if (!options.environment.contains("DISPLAY")) {
            options.environment["DISPLAY"] = std::nullopt;
            options.environment.try_emplace("CORVESSA_VIRTUAL_DISPLAY", "1");
        }
        TestHostLaunch launch;
        launch.sessionID = sessionID_ = sessionPrefix + randomHex(4);
        host_ = ChildProcess::spawn(CORVESSA_HOST_BIN, launch.arguments(), options);
    }

    ChildProcess& host() { return *host_; }
    const std::string& sessionID() const { return sessionID_; }
    ZVSecureDatagramTransport& transport() { return *transport_; }

    // The host's "ZV_PEER" line for this controller: host epoch 7, that key and clipboard session,
    // and the features text after "features1:<request>:" (none: no features token at all).
    std::string peerLine(const ZVBytes& key, const std::string& clipboardSession,
                         const std::optional<std::string>& features) const {
        return hostPeerLine(transport_->boundPort(), key, 7, clipboardSession, features);
    }
    // Gives the host its peer line, once it reported its media port, and waits for the answer;
    // whether the host took it.
    bool configurePeerLine(const std::string& line) {
        if (!awaitMediaPort()) return false;
        host_->writeLine(line);
        auto configured = host_->waitForEvent("peer-configured");
        return configured && nlohmann::json::parse(*configured)["status"] == 0;
    }
    // The same with a fresh key and clipboard session; the key once the host took it.
    std::optional<ZVBytes> configurePeer(const std::optional<std::string>& features) {
        ZVBytes key = platform::secureRandomBytes(32);
        if (!configurePeerLine(peerLine(key, randomHex(16), features))) return std::nullopt;
        return key;
    }
    // Seals the link to the host's media port with the key; false when no port came.
    bool connect(const ZVBytes& key) {
        if (!awaitMediaPort()) return false;
        transport_->configure("127.0.0.1", hostPort_, key, 3);
        return true;
    }
    void hello() { transport_->sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload(sessionID_)); }
    // Says hello until the host reports its guest; whether it did.
    bool admit() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            hello();
            if (host_->waitForEvent("guest-state", std::chrono::milliseconds(200))) return true;
            run(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Puts a message on the channel; false when the channel would not take it.
    bool send(uint32_t tag, const ZVBytes& message, ZVReliablePriority priority,
              ZVReliableDataChannel::Completion completion = {}) {
        return channel_.send(tag, {{message, priority}}, std::move(completion));
    }

    // Sends a file-channel message in bulk and runs the link until the peer acknowledged it;
    // false when the channel would not take it or no acknowledgement came within `limit`.
    bool sendAcknowledged(const ZVBytes& message, std::chrono::milliseconds limit) {
        auto taken = std::make_shared<bool>(false);
        return send(reliabledata::fileTag, message, ZVReliablePriority::bulk,
                    [taken](bool acknowledged) { *taken = acknowledged; }) &&
               runUntil([&] { return *taken; }, limit);
    }

    // One pass of the link.
    void poll() {
        auto send = sendingThrough(*transport_);
        ZVReceivedDatagram datagram;
        try {
            transport_->receiveDatagram(datagram);
            if (datagram.type == ZVPacketType::ping) transport_->answerPing(datagram);
            if (datagram.type == reliabledata::fragmentPacketType) {
                channel_.receiveFragment(
                    datagram.payload,
                    [this](uint32_t tag, ZVByteView bytes) {
                        if (tag != reliabledata::fileTag) return false;
                        if (auto decoded = ZVFileMessage::decode(bytes)) received_.push_back(*decoded);
                        return true;
                    },
                    send);
            }
            if (datagram.type == reliabledata::acknowledgementPacketType) channel_.receiveAcknowledgement(datagram.payload);
        } catch (const ZVWireError&) {
        }
        channel_.pump(send);
    }
    void run(std::chrono::milliseconds duration) {
        auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline) poll();
    }
    // Runs the link until the condition holds or the time is up; whether it held.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            poll();
        }
        return true;
    }

    // Every file message the host sent so far, and those under one transfer ID, in arrival order.
    const std::vector<ZVFileMessage>& received() const { return received_; }
    std::vector<ZVFileMessage> answersFor(const ZVBytes& id) const {
        std::vector<ZVFileMessage> found;
        for (const auto& message : received_)
            if (message.transferID == id) found.push_back(message);
        return found;
    }

private:
    bool awaitMediaPort() {
        if (hostPort_ == 0) hostPort_ = awaitHostMediaPort(*host_).value_or(0);
        return hostPort_ != 0;
    }

    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    ZVReliableDataChannel channel_;
    std::vector<ZVFileMessage> received_;
    std::unique_ptr<ChildProcess> host_;
    std::string sessionID_;
    uint16_t hostPort_ = 0;
};

}  // namespace corvessa::testing
