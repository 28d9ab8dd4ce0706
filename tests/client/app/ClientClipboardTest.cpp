// The real controller program's clipboard against a test host with its own reliable data channel
// on loopback, the controller on a private Xvfb: a text the host sends before it accepts the
// session is held back, not lost, and written once the session is accepted (the acceptance
// arriving twice); a kind-7 text is written too; a text copied on the controller's desktop
// reaches the host as one "ZVXT" message.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "files/clipboard/ZVClipboardTextPayload.h"
#include "peerlink/ZVReliableDataWire.h"
#include "support/ChildProcess.h"
#include "support/ReliableTestHost.h"
#include "support/StreamingTestHost.h"
#include "support/Xclip.h"
#include "support/XvfbServer.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Answers no hello until told to accept.
class ClipboardTestHost : public testing::ReliableTestHost {
public:
    ClipboardTestHost() : ReliableTestHost(std::vector<ZVBytes>{}) {}
    // From now on a hello is answered with two acceptances.
    void accept() { answerHellos({ZVBytes{}, ZVBytes{}}); }
    bool sendText(const std::string& text) {
        return send(reliabledata::clipboardTextTag, *encodeClipboardTextPayload(text), ZVReliablePriority::control);
    }
    std::vector<std::string> texts() {
        std::vector<std::string> found;
        for (const auto& bytes : received(reliabledata::clipboardTextTag))
            if (auto text = decodeClipboardTextPayload(bytes)) found.push_back(*text);
        return found;
    }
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
