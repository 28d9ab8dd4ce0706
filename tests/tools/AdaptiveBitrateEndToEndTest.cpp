// The adaptive bitrate across the real programs: the host captures a private Xvfb full of moving
// noise and streams it to the controller through a lossy relay on loopback. At 5% loss the
// controller lowers the bitrate and the host's encoder follows; when the loss stops the bitrate
// goes up again, and the encoder follows again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <random>

#include "support/ChildProcess.h"
#include "support/LossyLink.h"
#include "support/RepaintedScreen.h"
#include "support/StreamingSessionArguments.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using corvessa::testing::ChildProcess;
using corvessa::testing::LossyUdpRelay;
using corvessa::testing::randomHex;
using corvessa::testing::RepaintedScreen;
using corvessa::testing::XvfbServer;

std::optional<nlohmann::json> nextEvent(ChildProcess& child, const std::string& type,
                                        const std::function<bool(const nlohmann::json&)>& matches,
                                        std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = child.waitForEvent(type, remaining);
        if (!line) return std::nullopt;
        auto event = nlohmann::json::parse(*line, nullptr, false);
        if (event.is_object() && matches(event)) return event;
    }
    return std::nullopt;
}

}  // namespace

TEST(AdaptiveBitrateEndToEnd, LossLowersTheBitrateAndItsEndRaisesItAgainOnTheHostsEncoder) {
    auto xvfb = XvfbServer::start(640, 480);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    // Random pixels over part of the screen, new ones every frame: no encoder can squeeze them,
    // so the stream takes whatever bitrate it is given.
    auto noise = [random = std::mt19937(7)](std::vector<uint32_t>& pixels, uint32_t) mutable {
        auto* bytes = reinterpret_cast<unsigned char*>(pixels.data());
        for (size_t i = 0; i < pixels.size() * sizeof(uint32_t); ++i) bytes[i] = uint8_t(random());
    };
    RepaintedScreen scene(xvfb->display(), 40, 40, 320, 240, noise);
    ASSERT_TRUE(scene.running());

    std::mt19937_64 random(std::random_device{}());
    const std::string key = randomHex(32, random), request = "req-" + randomHex(4, random);
    const std::string identity = randomHex(32, random);
    const std::string features = "features1:" + request + ":0:60:0";

    // The host: session, bitrate 12, 30 fps, H.264, any port, its display's own size.
    auto hostArguments = corvessa::testing::streamingHostArguments("abr-session", "12", "127.0.0.1");
    ChildProcess::Options hostOptions;
    hostOptions.environment["DISPLAY"] = xvfb->display();
    auto host = ChildProcess::spawn(CORVESSA_HOST_BIN, hostArguments, hostOptions);
    auto listener = host->waitForEvent("media-listener");
    ASSERT_TRUE(listener) << host->errorText();
    uint16_t hostPort = nlohmann::json::parse(*listener)["port"].get<uint16_t>();

    LossyUdpRelay relay(hostPort, {});
    ASSERT_TRUE(host->writeLine("ZV_PEER 127.0.0.1 " + std::to_string(relay.port()) + " " + key + " 21 " + identity +
                                " " + request + " - " + features));
    ASSERT_TRUE(host->waitForEvent("peer-configured"));

    // The controller dials the relay: the host's size at 30 Hz, H.264, automatic bitrate.
    auto clientArguments = corvessa::testing::streamingControllerArguments("abr-session", identity, relay.port(), key,
                                                                           request, randomHex(32, random));
    auto client = ChildProcess::spawn(CORVESSA_CLIENT_BIN, clientArguments);
    ASSERT_TRUE(client->waitForEvent("connected", 60s)) << client->errorText();

    auto decrease = [](const nlohmann::json& e) { return e["action"] == "decrease"; };
    auto increase = [](const nlohmann::json& e) { return e["action"] == "increase"; };
    // The encoder takes the requested bitrate live and sends at it.
    auto encoderAt = [&](int64_t mbps) {
        auto live = nextEvent(
            *host, "host-diagnostic",
            [&](const nlohmann::json& e) { return e.value("event", "") == "encoder-bitrate-live" && e["bitrate"] == mbps; },
            30s);
        EXPECT_TRUE(live) << "no live bitrate of " << mbps;
        auto sending = nextEvent(
            *host, "host-diagnostic",
            [&](const nlohmann::json& e) {
                return e.value("event", "") == "video-send" && e["targetBitrate"] == mbps * 1000000;
            },
            30s);
        EXPECT_TRUE(sending) << "no video-send at " << mbps;
    };

    relay.setLoss(0.05);
    auto lowered = nextEvent(*client, "adaptive-bitrate", decrease, 60s);
    ASSERT_TRUE(lowered) << client->errorText();
    // The launch's own request came before: it may name the bitrate the raise returns to.
    const size_t sinceLowered = client->skipped().size();
    int64_t from = (*lowered)["from"], to = (*lowered)["to"];
    EXPECT_LT(to, from);
    EXPECT_GE(to, 3);
    encoderAt(to);

    relay.setLoss(0);
    auto raised = nextEvent(*client, "adaptive-bitrate", increase, 90s);
    ASSERT_TRUE(raised) << client->errorText();
    int64_t up = (*raised)["to"];
    EXPECT_GT(up, int64_t((*raised)["from"]));
    encoderAt(up);

    // Automatic steps are sent as stream settings but never announced as the user's requests.
    for (size_t i = sinceLowered; i < client->skipped().size(); ++i) {
        const auto& line = client->skipped()[i];
        if (corvessa::testing::eventType(line) != "stream-config-request") continue;
        auto request = nlohmann::json::parse(line);
        EXPECT_NE(request["bitrate"], to) << line;
        EXPECT_NE(request["bitrate"], up) << line;
    }

    client->sendSignal(SIGTERM);
    EXPECT_EQ(client->waitForExit(), 0);
    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitForExit(), 0);
}
