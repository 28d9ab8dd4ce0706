// The application object in this process: its window, its disconnect routine and its teardown,
// against a host-role peer on loopback.
#include "client/app/ZVClientApplication.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/EventLine.h"
#include "peerlink/ZVDatagramFormat.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;

const std::string kKeyHex(64, '1');

std::vector<std::string> launchList(uint16_t peerPort, const std::string& bindAddress = "auto") {
    std::vector<std::string> a(32, "0");
    a[0] = "corvessa-client";
    a[1] = "session-9";
    a[2] = "peer";
    a[9] = "Speakers";
    a[13] = "1";
    a[20] = "20";
    a[21] = "2";
    a[23] = "127.0.0.1";
    a[24] = std::to_string(peerPort);
    a[25] = kKeyHex;
    a[27] = bindAddress;
    a[28] = "linux";
    a[29] = "req-9";
    a[30] = std::string(64, 'c');
    a[31] = "3";
    return a;
}

// Captures the event lines this process writes.
class CapturedOutput {
public:
    CapturedOutput() {
        setStandardOutputSinkForTesting([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock_);
            text_.append(text);
        });
    }
    ~CapturedOutput() { setStandardOutputSinkForTesting(nullptr); }
    std::string text() {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }
    bool waitFor(const std::string& fragment) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (text().find(fragment) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    std::mutex lock_;
    std::string text_;
};

size_t occurrences(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

ZVBytes key() { return ZVBytes(32, 0x11); }

TEST(ZVClientApplicationTest, ClosingTheWindowDisconnectsOnceAndTearsDown) {
    auto peer = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
    peer->configure("-", 0, key(), 4);
    CapturedOutput output;
    auto application = ZVClientApplication::create(launchList(peer->boundPort()));
    // The title names the product and the shortcut hints of the default hotkeys.
    EXPECT_EQ(application->window().title(), "Corvessa  |  F11 Fullscreen  F12 Disconnect");

    EXPECT_FALSE(application->window().performClose());  // the window stays until termination
    EXPECT_FALSE(application->window().performClose());
    EXPECT_FALSE(application->running());
    std::vector<std::string> reasons;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reasons.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        try {
            auto datagram = peer->receiveDatagram();
            if (datagram.type == ZVPacketType::disconnect) reasons.push_back(stringFromBytes(datagram.payload));
        } catch (const ZVWireError&) {
        }
    }
    EXPECT_EQ(reasons, (std::vector<std::string>{"window-close", "window-close", "window-close"}));

    application->runUntilTerminated();
    EXPECT_FALSE(application->window().isVisible());
    std::string text = output.text();
    EXPECT_EQ(occurrences(text, "ZV_EVENT {\"type\":\"user-disconnect\"}\n"), 1u);
    EXPECT_EQ(occurrences(text, "ZV_EVENT {\"type\":\"disconnected\"}\n"), 1u);
    EXPECT_LT(text.find("user-disconnect"), text.find("disconnected"));

    application->requestTermination();  // a second request finds the teardown done
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(output.text(), "\"disconnected\""), 1u);
}

TEST(ZVClientApplicationTest, LongReasonsAreCutTo64Bytes) {
    auto peer = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
    peer->configure("-", 0, key(), 4);
    CapturedOutput output;
    auto application = ZVClientApplication::create(launchList(peer->boundPort()));
    application->disconnect(std::string(100, 'r'));
    ZVReceivedDatagram datagram;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool received = false;
    while (!received && std::chrono::steady_clock::now() < deadline) {
        try {
            datagram = peer->receiveDatagram();
            received = datagram.type == ZVPacketType::disconnect;
        } catch (const ZVWireError&) {
        }
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(stringFromBytes(datagram.payload), std::string(64, 'r'));
    application->runUntilTerminated();
    EXPECT_EQ(output.text().find("user-disconnect"), std::string::npos);
}

TEST(ZVClientApplicationTest, IPv6PeerNeedsTheFixedPortAndAnIPv6BindAddress) {
    auto list = launchList(4000);
    list[23] = "fd12::2";
    EXPECT_THROW(ZVClientApplication::create(list), ZVWireError);  // no fixed port
    list[12] = "40123";
    EXPECT_THROW(ZVClientApplication::create(list), ZVWireError);  // bind address "auto"
}

TEST(ZVClientApplicationTest, TakenFixedPortFallsBackForAnIPv4Peer) {
    auto holder = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
    auto list = launchList(4000);
    list[12] = std::to_string(holder->boundPort());
    list.push_back("-");
    list.push_back("native6:9,fd12::1,fd12::2,80");  // checked, not opened on another port
    auto application = ZVClientApplication::create(list);
    EXPECT_NE(application->transport()->boundPort(), holder->boundPort());
    EXPECT_NE(application->transport()->boundPort(), 0);
    application->requestTermination();
    application->runUntilTerminated();
}

TEST(ZVClientApplicationTest, ValidNativeTokenOnTheAnnouncedPortKeepsIPv4) {
    auto probe = ZVSecureDatagramTransport::create(kHostRole, 0, 20, "auto");
    uint16_t freePort = probe->boundPort();
    probe.reset();
    auto list = launchList(4000);
    list[12] = std::to_string(freePort);
    list.push_back("-");
    list.push_back("native6:9,fd12::1,fd12::2,80");
    std::shared_ptr<ZVClientApplication> application;
    try {
        application = ZVClientApplication::create(list);
    } catch (const ZVWireError&) {
        GTEST_SKIP() << "the port was taken again meanwhile";
    }
    EXPECT_EQ(application->transport()->boundPort(), freePort);
    application->requestTermination();
    application->runUntilTerminated();
}

}  // namespace
}  // namespace corvessa
