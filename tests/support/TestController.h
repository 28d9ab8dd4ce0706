// The controller's side of a session as little as a host test needs: the real host program
// started with the environment and launch arguments the test gives, a controller-role transport
// on loopback that the host is configured for ("ZV_PEER" with the features the test grants), says
// hello, answers the host's pings, sends datagrams and control messages and keeps what the host
// sends back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"
#include "support/ChildProcess.h"
#include "support/TestHostLaunch.h"

namespace corvessa::testing {

class TestController {
public:
    // Starts the host with the environment given (DISPLAY removed unless it names one); a launch
    // without a session ID gets a fresh one.
    explicit TestController(std::map<std::string, std::optional<std::string>> environment = {},
                            TestHostLaunch launch = {});
    ~TestController();

    // "ZV_PEER" for this controller with a fresh key and the feature flags; true when the host
    // took it.
    bool configurePeer(uint32_t featureFlags);
    // Says hello until the host accepts; true when it did.
    bool admit();

    void send(uint8_t type, ZVByteView payload);
    void message(uint32_t kind, const std::string& text);
    // Receives (answering pings) for the given time, or until a control message of the kind came.
    std::optional<std::string> awaitMessage(uint32_t kind, std::chrono::milliseconds limit = std::chrono::seconds(10));
    void pump(std::chrono::milliseconds duration);
    // Every control message text of the kind received so far (taken).
    std::vector<std::string> takeMessages(uint32_t kind);
    // Hands on every datagram but pings and control messages as it comes, while receiving.
    void onDatagram(std::function<void(const ZVReceivedDatagram&)> handler) { onDatagram_ = std::move(handler); }

    ChildProcess& host() { return *host_; }

private:
    void pollOnce();

    std::unique_ptr<ChildProcess> host_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::unique_ptr<ZVUserDataChannel> userData_;
    std::string sessionID_;
    uint16_t hostPort_ = 0;
    std::vector<std::pair<uint32_t, std::string>> messages_;
    std::function<void(const ZVReceivedDatagram&)> onDatagram_;
};

}  // namespace corvessa::testing
