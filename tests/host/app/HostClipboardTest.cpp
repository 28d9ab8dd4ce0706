// The real host program's delivery gate for clipboard text: a test controller with its own
// reliable data channel on a loopback transport sends a text the host can never write (its
// clipboard session was ended by the parent) and then a file request on the same channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>

#include "files/transfer/ZVFileMessage.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVUserDataChannel.h"
#include "platform/Crypto.h"
#include "support/FileTestController.h"
#include "support/Xclip.h"
#include "support/XvfbServer.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;

namespace {

// A controller whose host keeps its home in the folder given; it also sends control messages.
class ClipboardController : public FileTestController {
public:
    ClipboardController(const fs::path& home, std::map<std::string, std::optional<std::string>> environment = {})
        : FileTestController("clip-", withHome(std::move(environment), home)),
          userData_(transport(), ZVUserDataChannel::kControllerChannel, ZVUserDataChannel::kHostChannel) {}

    void message(uint32_t kind, const std::string& text) { userData_.sendText(kind, text); }
    bool send(uint32_t tag, const ZVBytes& message) {
        return FileTestController::send(tag, message, ZVReliablePriority::control);
    }
    // Runs the link until a file message of that type arrives.
    bool await(ZVFileMessageType type, std::chrono::seconds timeout = 30s) {
        return runUntil(
            [&] {
                return std::any_of(received().begin(), received().end(),
                                   [&](const ZVFileMessage& m) { return m.type == type; });
            },
            timeout);
    }

private:
    static std::map<std::string, std::optional<std::string>> withHome(
        std::map<std::string, std::optional<std::string>> environment, const fs::path& home) {
        environment["HOME"] = home.string();
        return environment;
    }

    ZVUserDataChannel userData_;
};

}  // namespace

TEST(HostClipboard, TextForAnEndedClipboardSessionDoesNotBlockTheRequestsBehindIt) {
    char pattern[] = "/tmp/corvessa-host-clipboard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path home = fs::canonical(pattern);

    ClipboardController controller(home);
    auto& host = controller.host();
    const std::string clipboardSession = randomHex(16);
    ZVBytes key = platform::secureRandomBytes(32);
    std::string peer = controller.peerLine(key, clipboardSession, "2:60:2");
    ASSERT_TRUE(controller.configurePeerLine(peer));
    host.writeLine("ZV_CLIPBOARD_SESSION_END " + clipboardSession);
    // The ended session cannot be named again; the answer also shows the end was handled.
    host.writeLine(peer);
    auto refused = host.waitForEvent("peer-configured");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("\"status\":-1"), std::string::npos) << *refused;
    ASSERT_TRUE(controller.connect(key));
    controller.hello();

    // Control messages go one at a time: the roots answer comes only if the text was taken.
    ASSERT_TRUE(controller.send(reliabledata::clipboardTextTag, ZVBytes{'t', 'e', 'x', 't', 0}));
    ASSERT_TRUE(controller.send(reliabledata::fileTag, *encodeFileMessage(ZVFileMessageType::rootsRequest,
                                                                          ZVBytes(16, 2), {})));
    EXPECT_TRUE(controller.await(ZVFileMessageType::rootsEnd));

    host.sendSignal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0);
    std::string output = host.remainingOutput();
    for (const auto& line : host.skipped()) output += line;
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

    ClipboardController controller(home,
                                   {{"DISPLAY", display->display()}, {"CORVESSA_VIRTUAL_DISPLAY", std::nullopt}});
    auto& host = controller.host();
    auto key = controller.configurePeer("0:60:0");
    ASSERT_TRUE(key);
    ASSERT_TRUE(controller.connect(*key));
    controller.hello();

    // Kind 7 is not repeated: it is sent again until the host's exchange has started.
    std::optional<std::string> written;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!written && std::chrono::steady_clock::now() < deadline) {
        controller.message(7, "k\xC3\xBCnd sieben");
        for (int i = 0; i < 20; ++i) controller.poll();
        written = host.waitForEvent("clipboard-sync", 100ms);
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, R"({"type":"clipboard-sync","direction":"to-host","bytes":12})");
    EXPECT_EQ(xclipPaste(display->display()), "k\xC3\xBCnd sieben");

    host.sendSignal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0);
    fs::remove_all(home);
}
