// The real controller program's clipboard against a test host with its own reliable data channel
// on loopback, the controller on a private Xvfb: a text the host sends before it accepts the
// session is held back, not lost, and written once the session is accepted (the acceptance
// arriving twice); a kind-7 text is written too; a text copied on the controller's desktop
// reaches the host as one "ZVXT" message.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "files/clipboard/ZVClipboardTextPayload.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"
#include "platform/Crypto.h"
#include "support/ChildProcess.h"
#include "support/SendingThrough.h"
#include "support/StreamingTestHost.h"
#include "support/Xclip.h"
#include "support/XvfbServer.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class ClipboardTestHost {
public:
    ClipboardTestHost()
        : key_(platform::secureRandomBytes(32)),
          transport_(ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto")),
          channel_(reliabledata::hostChannel, 65536, std::nullopt),
          userData_(*transport_, ZVUserDataChannel::kHostChannel, ZVUserDataChannel::kControllerChannel) {
        transport_->configure("-", 0, key_, testing::StreamingTestHost::kHostEpoch);
        receiver_ = std::thread([this] { run(); });
    }
    ~ClipboardTestHost() {
        stop_ = true;
        receiver_.join();
    }
    const ZVBytes& key() const { return key_; }
    uint16_t port() const { return transport_->boundPort(); }
    ZVUserDataChannel& userData() { return userData_; }
    // From now on a hello is answered with two acceptances.
    void accept() { accepting_ = true; }
    bool sendText(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        return channel_.send(reliabledata::clipboardTextTag, {{*encodeClipboardTextPayload(text), ZVReliablePriority::control}});
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }

private:
    void run() {
        auto send = testing::sendingThrough(*transport_);
        while (!stop_) {
            ZVReceivedDatagram datagram;
            try {
                transport_->receiveDatagram(datagram);
                if (datagram.type == ZVPacketType::ping) transport_->answerPing(datagram);
                if (datagram.type == ZVPacketType::hello && accepting_) {
                    transport_->sendApplicationDatagram(ZVPacketType::accept, {});
                    transport_->sendApplicationDatagram(ZVPacketType::accept, {});
                }
                std::lock_guard<std::mutex> guard(lock_);
                if (datagram.type == reliabledata::fragmentPacketType) {
                    channel_.receiveFragment(
                        datagram.payload,
                        [this](uint32_t tag, ZVByteView bytes) {
                            if (tag == reliabledata::clipboardTextTag) {
                                if (auto text = decodeClipboardTextPayload(bytes)) texts_.push_back(*text);
                            }
                            return true;
                        },
                        send);
                }
                if (datagram.type == reliabledata::acknowledgementPacketType) {
                    channel_.receiveAcknowledgement(datagram.payload);
                }
            } catch (const ZVWireError&) {
            }
            std::lock_guard<std::mutex> guard(lock_);
            channel_.pump(send);
        }
    }

    ZVBytes key_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::mutex lock_;
    ZVReliableDataChannel channel_;
    ZVUserDataChannel userData_;
    std::vector<std::string> texts_;
    std::atomic<bool> accepting_{false};
    std::atomic<bool> stop_{false};
    std::thread receiver_;
};

TEST(ClientClipboard, HeldBackUntilAcceptedThenBothWays) {
    if (!testing::xclipAvailable()) GTEST_SKIP() << "xclip is not installed";
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ClipboardTestHost host;
    ChildProcess::Options options;
    options.environment["DISPLAY"] = xvfb->display();
    options.environment["SDL_RENDER_DRIVER"] = "software";
    options.environment["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, testing::controllerSessionArguments(host.port(), host.key()),
                                     options);
    ASSERT_TRUE(child->waitForEvent("negotiating"));

    // Sent before the session is accepted: the controller cannot write it yet and keeps it.
    ASSERT_TRUE(host.sendText("fr\xC3\xBCh"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(testing::xclipPaste(xvfb->display()), std::nullopt);
    host.accept();
    ASSERT_TRUE(child->waitForEvent("transport-connected"));
    auto written = child->waitForEvent("clipboard-sync");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, R"({"type":"clipboard-sync","direction":"to-client","bytes":5})");
    EXPECT_EQ(testing::xclipPaste(xvfb->display()), "fr\xC3\xBCh");

    ASSERT_TRUE(host.userData().sendText(7, "sieben"));
    written = child->waitForEvent("clipboard-sync");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, R"({"type":"clipboard-sync","direction":"to-client","bytes":6})");
    EXPECT_EQ(testing::xclipPaste(xvfb->display()), "sieben");

    // Copied on the controller's desktop: one message to the host; what came from it never goes back.
    ASSERT_TRUE(testing::xclipCopy(xvfb->display(), "zur\xC3\xBC" "ck"));
    written = child->waitForEvent("clipboard-sync");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, R"({"type":"clipboard-sync","direction":"to-host","bytes":7})");
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (host.texts().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(host.texts(), std::vector<std::string>{"zur\xC3\xBC" "ck"});

    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0);
    EXPECT_EQ(host.texts(), std::vector<std::string>{"zur\xC3\xBC" "ck"});
}

}  // namespace
}  // namespace corvessa
