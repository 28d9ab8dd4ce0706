// Video over an ordinary lossy network, through both real programs: the host in one network
// namespace captures a private Xvfb showing moving bands, the controller in another receives
// through our relay, which loses 0.5% of the datagrams at random and delays each by 5 ms. Lost
// fragments must cost only the frames they hit: most of what the host sends is presented, in
// H.264 and in HEVC. Needs root for the namespaces; skipped where they cannot be made.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <random>

#include "support/ChildProcess.h"
#include "support/NetworkNamespace.h"
#include "support/RepaintedScreen.h"
#include "support/StreamingSessionArguments.h"
#include "support/UdpLinkRelay.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using corvessa::testing::ChildProcess;
using corvessa::testing::NetworkNamespace;
using corvessa::testing::randomHex;
using corvessa::testing::RepaintedScreen;
using corvessa::testing::UdpLinkRelay;
using corvessa::testing::XvfbServer;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const char* const kIp = "/usr/sbin/ip";

// The newest event of `type` that matches: waits up to `limit` for a first one, then takes only
// those that follow at once (the reports come about once a second).
std::optional<nlohmann::json> newestEvent(ChildProcess& child, const std::string& type,
                                          const std::function<bool(const nlohmann::json&)>& matches,
                                          std::chrono::milliseconds limit) {
    std::optional<nlohmann::json> newest;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto line = child.waitForEvent(type, newest ? 200ms : limit)) {
        auto event = nlohmann::json::parse(*line, nullptr, false);
        if (event.is_object() && matches(event)) newest = event;
        if (std::chrono::steady_clock::now() > deadline + 5s) break;
    }
    return newest;
}

}  // namespace

class LossyLinkVideoEndToEnd : public ::testing::TestWithParam<const char*> {};

// The parameter is the host's codec argument: 0 H.264, 1 HEVC.
TEST_P(LossyLinkVideoEndToEnd, HalfAPercentLossStillPresentsMostFramesTheHostSent) {
    std::string why = NetworkNamespace::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    auto hostSpace = NetworkNamespace::create();
    auto controllerSpace = NetworkNamespace::create();
    if (!hostSpace || !controllerSpace || !NetworkNamespace::link(*hostSpace, "vh", *controllerSpace, "vc") ||
        !hostSpace->exec("ip addr add 10.81.0.1/24 dev vh") || !controllerSpace->exec("ip addr add 10.81.0.2/24 dev vc")) {
        GTEST_SKIP() << "namespaces or their veth pair could not be set up";
    }
    auto xvfb = XvfbServer::start(kWidth, kHeight);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    // Diagonal bands that move every frame over the whole screen: every frame differs everywhere,
    // as moving video does, yet compresses as video does.
    RepaintedScreen scene(xvfb->display(), 0, 0, kWidth, kHeight, [](std::vector<uint32_t>& pixels, uint32_t frame) {
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                uint32_t band = (uint32_t(x + y) + frame * 6) / 24;
                uint32_t level = 40 + (band * 53) % 180;
                pixels[size_t(y) * kWidth + x] = level << 16 | ((level * 3) & 0xFF) << 8 | (255 - level);
            }
        }
    });
    ASSERT_TRUE(scene.running());

    std::mt19937_64 random(std::random_device{}());
    const std::string key = randomHex(32, random), request = "req-" + randomHex(4, random);
    const std::string identity = randomHex(32, random);
    const std::string features = "features1:" + request + ":0:60:0";

    // The host: session, bitrate 8, 30 fps, the codec under test, its display's own size,
    // listening on its veth.
    auto hostArguments = corvessa::testing::streamingHostArguments("lossy-session", "8", "10.81.0.1");
    hostArguments[5] = GetParam();
    hostArguments.insert(hostArguments.begin(), {"netns", "exec", hostSpace->name(), CORVESSA_HOST_BIN});
    ChildProcess::Options hostOptions;
    hostOptions.environment["DISPLAY"] = xvfb->display();
    auto host = ChildProcess::spawn(kIp, hostArguments, hostOptions);
    ASSERT_TRUE(host);
    auto listener = host->waitForEvent("media-listener");
    ASSERT_TRUE(listener) << host->errorText();
    uint16_t hostPort = nlohmann::json::parse(*listener)["port"].get<uint16_t>();

    // The relay sits in the controller's namespace: the controller dials it on loopback, and it
    // reaches the host across the veth pair.
    std::unique_ptr<UdpLinkRelay> relay;
    controllerSpace->run([&] {
        relay = std::make_unique<UdpLinkRelay>("0.0.0.0", "10.81.0.1", hostPort,
                                               corvessa::testing::LinkImpairment{0.005, 5, 0, random()});
    });
    ASSERT_TRUE(host->writeLine("ZV_PEER 10.81.0.2 " + std::to_string(relay->port()) + " " + key + " 21 " + identity +
                                " " + request + " - " + features));
    ASSERT_TRUE(host->waitForEvent("peer-configured"));

    // The controller, without a display: the host's size at 30 Hz, automatic bitrate; it decodes
    // the codec the host sends.
    auto clientArguments = corvessa::testing::streamingControllerArguments("lossy-session", identity, relay->port(),
                                                                           key, request, randomHex(32, random));
    clientArguments.insert(clientArguments.begin(), {"netns", "exec", controllerSpace->name(), CORVESSA_CLIENT_BIN});
    ChildProcess::Options clientOptions;
    clientOptions.environment["DISPLAY"] = std::nullopt;
    auto client = ChildProcess::spawn(kIp, clientArguments, clientOptions);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForEvent("connected", 60s)) << client->errorText();

    // Counts from the moment pictures flow: the host's frames sent, the controller's presented.
    auto presenting = [](const nlohmann::json& e) { return e.value("presentedFrames", 0) > 0; };
    auto stageCounts = [](const nlohmann::json& e) { return e.value("event", "") == "video-stage-counts"; };
    std::optional<nlohmann::json> startMetrics;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !startMetrics && std::chrono::steady_clock::now() < deadline;) {
        startMetrics = newestEvent(*client, "metrics", presenting, 2s);
    }
    ASSERT_TRUE(startMetrics) << "no picture was presented\n" << client->errorText();
    auto startSent = newestEvent(*host, "host-diagnostic", stageCounts, 3s);
    ASSERT_TRUE(startSent) << host->errorText();

    // About 15 s of video, and on until the host has sent 150 frames, as a loaded machine encodes
    // fewer a second; the events are read as they come, so that the reports stay fresh.
    // A new encoder (the stream restarted, as a loaded controller may ask for) counts from zero
    // again: the frames sent are summed over the reports.
    double sent = 0, lastReported = (*startSent)["sent"].get<double>();
    auto countSent = [&](const nlohmann::json& event) {
        const double reported = event.value("sent", 0.0);
        sent += reported >= lastReported ? reported - lastReported : reported;
        lastReported = reported;
    };
    const auto began = std::chrono::steady_clock::now();
    for (auto guard = began + 120s; std::chrono::steady_clock::now() < guard;) {
        client->waitForEvent("metrics", 1s);
        if (auto line = host->waitForEvent("host-diagnostic", 1s)) {
            auto event = nlohmann::json::parse(*line, nullptr, false);
            if (event.is_object() && stageCounts(event)) countSent(event);
        }
        if (std::chrono::steady_clock::now() - began >= 15s && sent >= 150) break;
    }
    auto endMetrics = newestEvent(*client, "metrics", presenting, 3s);
    auto endSent = newestEvent(*host, "host-diagnostic", stageCounts, 3s);
    ASSERT_TRUE(endMetrics && endSent);
    countSent(*endSent);

    const double presented =
        (*endMetrics)["presentedFrames"].get<double>() - (*startMetrics)["presentedFrames"].get<double>();
    const double decoded =
        (*endMetrics)["decodedFrames"].get<double>() - (*startMetrics)["decodedFrames"].get<double>();
    std::cout << "sent " << sent << ", decoded " << decoded << ", presented " << presented << ", damaged "
              << (*endMetrics)["damagedFrames"] << ", relay dropped " << relay->dropped() << " of "
              << relay->dropped() + relay->forwarded() << "\n";
    int requests = 0;
    for (const auto& line : client->skipped()) requests += corvessa::testing::eventType(line) == "video-recovery";
    std::cout << "keyframe requests " << requests << "\n";
    ASSERT_GT(sent, 100) << "the host hardly sent anything";
    EXPECT_GT(relay->dropped(), 0u) << "the relay lost nothing: the test proved nothing";
    // Before the controller went on after a loss, about 30% of the frames were presented; with
    // the pictures after a lost keyframe still held back by libavcodec until the next refresh
    // wave, 61-78%; with a lost fragment costing only its own frame, 88-94%. Now the whole slices
    // of that frame are shown too, the missing ones concealed. Measured here: 95%. An HEVC
    // frame (one slice) that lost a fragment is lost whole, so HEVC presents about the share of
    // frames that arrive whole, (1 - 0.005)^fragments, ~85% here; before it went on after a loss
    // it waited for each keyframe. Slack for a loaded machine, and for the two counts being read
    // a report apart at most (a second of frames).
    EXPECT_GE(presented, 0.7 * sent);

    client->sendSignal(SIGTERM);
    EXPECT_EQ(client->waitForExit(), 0);
    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LossyLinkVideoEndToEnd, ::testing::Values("0", "1"),
                         [](const auto& info) { return std::string(info.param) == "0" ? "H264" : "HEVC"; });
