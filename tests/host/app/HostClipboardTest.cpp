// The real host program's delivery gate for clipboard text: a test controller with its own
// reliable data channel on a loopback transport sends a text the host can never write (its
// clipboard session was ended by the parent) and then a file request on the same channel.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "platform/Crypto.h"
#include "files/transfer/ZVFileMessage.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "support/ChildProcess.h"
#include "support/SendingThrough.h"
#include "support/TestHostLaunch.h"
#include "support/Xclip.h"
#include "support/XvfbServer.h"
#include "peerlink/ZVUserDataChannel.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;

namespace {

class TestController {
public:
    TestController() : channel_(reliabledata::controllerChannel, 65536, std::nullopt) {
        transport_ = ZVSecureDatagramTransport::create(kControllerRole, 0, 20, "127.0.0.1");
        userData_ = std::make_unique<ZVUserDataChannel>(*transport_, ZVUserDataChannel::kControllerChannel,
                                                        ZVUserDataChannel::kHostChannel);
    }
    ZVSecureDatagramTransport& transport() { return *transport_; }
    void message(uint32_t kind, const std::string& text) { userData_->sendText(kind, text); }
    bool send(uint32_t tag, const ZVBytes& message) { return channel_.send(tag, {{message, ZVReliablePriority::control}}); }

    // Runs the link until a file message of that type arrives.
    bool await(ZVFileMessageType type, std::chrono::seconds timeout = 30s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& m : received_)
                if (m.type == type) return true;
            poll();
        }
        return false;
    }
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

private:
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::unique_ptr<ZVUserDataChannel> userData_;
    ZVReliableDataChannel channel_;
    std::vector<ZVFileMessage> received_;
};

}  // namespace

TEST(HostClipboard, TextForAnEndedClipboardSessionDoesNotBlockTheRequestsBehindIt) {
    char pattern[] = "/tmp/corvessa-host-clipboard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path home = fs::canonical(pattern);

    TestController controller;
    ChildProcess::Options options;
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["HOME"] = home.string();
    TestHostLaunch launch;
    std::string session = launch.sessionID = "clip-" + randomHex(4);
    auto host = ChildProcess::spawn(CORVESSA_HOST_BIN, launch.arguments(), options);
    auto hostPort = awaitHostMediaPort(*host);
    ASSERT_TRUE(hostPort);

    const std::string clipboardSession = randomHex(16);
    ZVBytes key = platform::secureRandomBytes(32);
    std::string request = "req-" + randomHex(4);
    std::string peer = "ZV_PEER 127.0.0.1 " + std::to_string(controller.transport().boundPort()) + " " +
                       hexStringFromData(key) + " 7 " + randomHex(32) + " " + request + " " + clipboardSession +
                       " features1:" + request + ":2:60:2";
    host->writeLine(peer);
    ASSERT_TRUE(host->waitForEvent("peer-configured"));
    host->writeLine("ZV_CLIPBOARD_SESSION_END " + clipboardSession);
    // The ended session cannot be named again; the answer also shows the end was handled.
    host->writeLine(peer);
    auto refused = host->waitForEvent("peer-configured");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("\"status\":-1"), std::string::npos) << *refused;
    controller.transport().configure("127.0.0.1", *hostPort, key, 3);
    controller.transport().sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload(session));

    // Control messages go one at a time: the roots answer comes only if the text was taken.
    ASSERT_TRUE(controller.send(reliabledata::clipboardTextTag, ZVBytes{'t', 'e', 'x', 't', 0}));
    ASSERT_TRUE(controller.send(reliabledata::fileTag, *encodeFileMessage(ZVFileMessageType::rootsRequest,
                                                                          ZVBytes(16, 2), {})));
    EXPECT_TRUE(controller.await(ZVFileMessageType::rootsEnd));

    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitForExit(), 0);
    std::string output = host->remainingOutput();
    for (const auto& line : host->skipped()) output += line;
    EXPECT_EQ(output.find("clipboard-sync"), std::string::npos);
    fs::remove_all(home);
}

TEST(HostClipboard, ATextSentAsControlMessageKind7ReachesTheHostsClipboard) {
    if (!xclipAvailable()) GTEST_SKIP() << "xclip is not installed";
    auto display = XvfbServer::start(640, 480);
    if (!display) GTEST_SKIP() << "Xvfb is not available";
    char pattern[] = "/tmp/corvessa-host-clipboard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path home = fs::canonical(pattern);

    TestController controller;
    ChildProcess::Options options;
    options.environment["DISPLAY"] = display->display();
    options.environment["CORVESSA_VIRTUAL_DISPLAY"] = std::nullopt;
    options.environment["HOME"] = home.string();
    TestHostLaunch launch;
    std::string session = launch.sessionID = "clip-" + randomHex(4);
    auto host = ChildProcess::spawn(CORVESSA_HOST_BIN, launch.arguments(), options);
    auto hostPort = awaitHostMediaPort(*host);
    ASSERT_TRUE(hostPort);
    auto key = configureHostPeer(*host, controller.transport().boundPort(), 7, "0:60:0");
    ASSERT_TRUE(key);
    controller.transport().configure("127.0.0.1", *hostPort, *key, 3);
    controller.transport().sendApplicationDatagram(ZVPacketType::hello, makeHelloPayload(session));

    // Kind 7 is not repeated: it is sent again until the host's exchange has started.
    std::optional<std::string> written;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!written && std::chrono::steady_clock::now() < deadline) {
        controller.message(7, "k\xC3\xBCnd sieben");
        for (int i = 0; i < 20; ++i) controller.poll();
        written = host->waitForEvent("clipboard-sync", 100ms);
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, R"({"type":"clipboard-sync","direction":"to-host","bytes":12})");
    EXPECT_EQ(xclipPaste(display->display()), "k\xC3\xBCnd sieben");

    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitForExit(), 0);
    fs::remove_all(home);
}
