// The adaptive bitrate across the real programs: the host captures a private Xvfb full of moving
// noise and streams it to the controller through a lossy relay on loopback. At 5% loss the
// controller lowers the bitrate and the host's encoder follows; when the loss stops the bitrate
// goes up again, and the encoder follows again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "support/ChildProcess.h"
#include "support/LossyLink.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using corvessa::testing::ChildProcess;
using corvessa::testing::LossyUdpRelay;
using corvessa::testing::XvfbServer;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Random pixels over part of the screen, new ones about 30 times a second: no encoder can
// squeeze them, so the stream takes whatever bitrate it is given.
class NoiseScene {
public:
    explicit NoiseScene(const std::string& display) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        thread_ = std::thread([this] { run(); });
    }
    ~NoiseScene() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool running() const { return display_ != nullptr; }

private:
    void run() {
        int screen = DefaultScreen(display_);
        Window root = RootWindow(display_, screen);
        GC gc = DefaultGC(display_, screen);
        const int width = 320, height = 240;
        std::vector<char> pixels(size_t(width) * height * 4);
        XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), unsigned(DefaultDepth(display_, screen)),
                                     ZPixmap, 0, pixels.data(), width, height, 32, 0);
        std::mt19937 random(7);
        while (!stop_) {
            for (auto& byte : pixels) byte = char(random());
            XPutImage(display_, root, gc, image, 0, 0, 40, 40, width, height);
            XSync(display_, False);
            std::this_thread::sleep_for(33ms);
        }
        image->data = nullptr;  // the vector owns the pixels
        XDestroyImage(image);
    }

    Display* display_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string hex(size_t bytes, std::mt19937_64& random) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes * 2; ++i) text += digits[random() % 16];
    return text;
}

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
    auto xvfb = XvfbServer::start(kWidth, kHeight);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    NoiseScene scene(xvfb->display());
    ASSERT_TRUE(scene.running());

    std::mt19937_64 random(std::random_device{}());
    const std::string key = hex(32, random), request = "req-" + hex(4, random), identity = hex(32, random);
    const std::string features = "features1:" + request + ":0:60:0";

    // The host: session, bitrate 12, 30 fps, H.264, any port, its display's own size.
    std::vector<std::string> hostArguments(19, "-");
    hostArguments[0] = "abr-session";
    hostArguments[3] = "12";
    hostArguments[4] = "30";
    hostArguments[5] = "0";
    hostArguments[15] = "0";
    hostArguments[16] = "0";
    hostArguments[17] = "30";
    hostArguments[18] = "127.0.0.1";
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
    std::vector<std::string> clientArguments(32, "-");
    clientArguments[0] = "abr-session";
    clientArguments[1] = identity;
    clientArguments[4] = clientArguments[5] = "0";
    clientArguments[6] = "30";
    clientArguments[7] = "0";
    clientArguments[8] = "default";
    clientArguments[11] = "0";
    clientArguments[12] = "1";
    clientArguments[15] = "0";
    clientArguments[16] = "20";
    clientArguments[17] = "60";
    clientArguments[18] = "0";
    clientArguments[19] = "10";
    clientArguments[20] = "0";
    clientArguments[21] = "1";
    clientArguments[22] = "127.0.0.1";
    clientArguments[23] = std::to_string(relay.port());
    clientArguments[24] = key;
    clientArguments[25] = "0";
    clientArguments[26] = "auto";
    clientArguments[27] = "darwin";
    clientArguments[28] = request;
    clientArguments[29] = hex(32, random);
    clientArguments[30] = "22";
    clientArguments[31] = "-";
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
