// Video over an ordinary lossy network, judged by what a person sees: the host in one network
// namespace captures a private Xvfb showing content whose every frame is known (moving bands, and
// a row of blocks that names the frame number in binary), the controller in another shows the
// stream in its window on a private Xvfb of its own, receiving through our relay, which loses a
// share of the datagrams at random and delays each one way, and then through a token bucket that
// carries only the link's rate. The test grabs the controller's window about 20 times a second
// from 3 s after the session connected, for 12 s or until it has enough grabs to judge by, and
// compares each grab with the frame it names: a grab is correct at 30 dB PSNR or better; one
// whose name cannot be read, or that differs from the frame it names, is wrong; a grab that is
// mostly flat grey is counted apart. Needs root for the namespaces; skipped where they cannot be
// made.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>

#include "support/ChildProcess.h"
#include "support/NetworkNamespace.h"
#include "support/RepaintedScreen.h"
#include "support/ScreenCapture.h"
#include "support/StreamingSessionArguments.h"
#include "support/UdpLinkRelay.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using corvessa::testing::ChildProcess;
using corvessa::testing::NetworkNamespace;
using corvessa::testing::randomHex;
using corvessa::testing::RepaintedScreen;
using corvessa::testing::RgbImage;
using corvessa::testing::UdpLinkRelay;
using corvessa::testing::XvfbServer;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The frame number's row: 16 blocks of 40 x 48 pixels, the highest bit first, white for 1.
constexpr int kBits = 16;
constexpr int kBlockWidth = kWidth / kBits;
constexpr int kBlockHeight = 48;
const char* const kIp = "/usr/sbin/ip";
// How many grabs a link is judged by at the least, and how long the grabbing may take to get them.
constexpr int kGrabsToJudge = 100;
constexpr std::chrono::seconds kLongestGrabbing{120};

void paintFrame(std::vector<uint32_t>& pixels, uint32_t frame) {
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint32_t colour;
            if (y < kBlockHeight) {
                const bool bit = (frame >> (kBits - 1 - x / kBlockWidth)) & 1;
                colour = bit ? 0xEBEBEB : 0x101010;
            } else {
                // Diagonal waves that move 6 pixels every frame over the whole picture, smooth
                // enough that the window's scaling changes them little, steep enough that a
                // picture a frame off differs everywhere.
                uint32_t phase = (uint32_t(x + y) + frame * 6) % 96;
                uint32_t level = 40 + (phase < 48 ? phase : 96 - phase) * 180 / 48;
                colour = level << 16 | (60 + level * 2 / 3) << 8 | (255 - level);
            }
            pixels[size_t(y) * kWidth + x] = colour;
        }
    }
}

RgbImage expectedPicture(uint32_t frame) {
    std::vector<uint32_t> pixels(size_t(kWidth) * kHeight);
    paintFrame(pixels, frame);
    RgbImage image{kWidth, kHeight, std::vector<uint8_t>(pixels.size() * 3)};
    for (size_t i = 0; i < pixels.size(); ++i) {
        image.pixels[3 * i] = uint8_t(pixels[i] >> 16);
        image.pixels[3 * i + 1] = uint8_t(pixels[i] >> 8);
        image.pixels[3 * i + 2] = uint8_t(pixels[i]);
    }
    return image;
}

// The frame number the picture names; none when a block is neither clearly dark nor clearly light.
std::optional<uint32_t> namedFrame(const RgbImage& picture) {
    uint32_t frame = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        long sum = 0, count = 0;
        for (int y = kBlockHeight / 4; y < kBlockHeight * 3 / 4; ++y) {
            for (int x = bit * kBlockWidth + kBlockWidth / 4; x < (bit + 1) * kBlockWidth - kBlockWidth / 4; ++x) {
                const uint8_t* p = picture.at(x, y);
                sum += p[0] + p[1] + p[2];
                ++count;
            }
        }
        const double level = double(sum) / double(3 * count);
        if (level > 60 && level < 190) return std::nullopt;
        frame = frame << 1 | (level >= 190 ? 1 : 0);
    }
    return frame;
}

// Most of the picture within a few levels of mid-grey: what a decoder shows for a missing reference.
bool flatGrey(const RgbImage& picture) {
    size_t grey = 0;
    for (size_t i = 0; i + 2 < picture.pixels.size(); i += 3) {
        bool near = true;
        for (int c = 0; c < 3; ++c) near = near && std::abs(int(picture.pixels[i + c]) - 128) <= 12;
        grey += near;
    }
    return grey * 3 > picture.pixels.size() / 2;
}

// The automatic bitrate's course from the controller's events: " 4 >5 (probe) ...".
std::string bitrateChanges(const std::vector<std::string>& events) {
    std::string course;
    for (const auto& text : events) {
        auto event = nlohmann::json::parse(text, nullptr, false);
        if (!event.is_object() || event.value("type", "") != "adaptive-bitrate") continue;
        if (course.empty()) course = " " + event["from"].dump();
        course += " >" + event["to"].dump() + " (" + event.value("reason", "") + ")";
    }
    return course.empty() ? " unchanged" : course;
}

struct Link {
    const char* name;
    const char* codec;  // the host's codec argument: 0 H.264, 1 HEVC
    double loss;
    uint32_t delayMs, jitterMs;
    uint32_t rateKbit;  // towards the controller
    double correctAtLeast;  // share of grabs, with room for a loaded machine under sanitizers
};

void PrintTo(const Link& link, std::ostream* out) { *out << link.name; }

class LossyLinkVideoEndToEnd : public ::testing::TestWithParam<Link> {};

TEST_P(LossyLinkVideoEndToEnd, TheWindowShowsTheHostsPictureAlmostAlways) {
    const Link& link = GetParam();
    std::string why = NetworkNamespace::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    auto hostSpace = NetworkNamespace::create();
    auto controllerSpace = NetworkNamespace::create();
    if (!hostSpace || !controllerSpace || !NetworkNamespace::link(*hostSpace, "vh", *controllerSpace, "vc") ||
        !hostSpace->exec("ip addr add 10.81.0.1/24 dev vh") || !controllerSpace->exec("ip addr add 10.81.0.2/24 dev vc")) {
        GTEST_SKIP() << "namespaces or their veth pair could not be set up";
    }
    auto hostDisplay = XvfbServer::start(kWidth, kHeight);
    auto controllerDisplay = XvfbServer::start(1024, 768);
    if (!hostDisplay || !controllerDisplay) GTEST_SKIP() << "Xvfb is not available";
    // The link's bottleneck, as a router's on the way: what the relay forwards to the controller
    // leaves through a token bucket whose queue holds 400 ms and drops what overflows it. It sits
    // on the loopback of the controller's namespace, past the relay, so the host's socket never
    // feels it: a shaper on the host's own interface would hold its sends back, as no distant
    // router does.
    if (!controllerSpace->exec("tc qdisc add dev lo root tbf rate " + std::to_string(link.rateKbit) +
                               "kbit burst 32kbit latency 400ms")) {
        GTEST_SKIP() << "the kernel's token bucket (tc qdisc tbf) is not available";
    }
    // When each frame was painted, to tell a grab's age.
    std::mutex paintedLock;
    std::map<uint32_t, std::chrono::steady_clock::time_point> painted;
    RepaintedScreen scene(hostDisplay->display(), 0, 0, kWidth, kHeight,
                          [&](std::vector<uint32_t>& pixels, uint32_t frame) {
                              paintFrame(pixels, frame);
                              std::lock_guard<std::mutex> guard(paintedLock);
                              painted[frame & 0xFFFF] = std::chrono::steady_clock::now();
                          });
    ASSERT_TRUE(scene.running());

    std::mt19937_64 random(std::random_device{}());
    const std::string key = randomHex(32, random), request = "req-" + randomHex(4, random);
    const std::string identity = randomHex(32, random);
    const std::string features = "features1:" + request + ":0:60:0";

    // The host: bitrate 8, 30 fps, the codec under test, its display's own size, on its veth.
    auto hostArguments = corvessa::testing::streamingHostArguments("lossy-session", "8", "10.81.0.1");
    hostArguments[5] = link.codec;
    hostArguments.insert(hostArguments.begin(), {"netns", "exec", hostSpace->name(), CORVESSA_HOST_BIN});
    ChildProcess::Options hostOptions;
    hostOptions.environment["DISPLAY"] = hostDisplay->display();
    auto host = ChildProcess::spawn(kIp, hostArguments, hostOptions);
    ASSERT_TRUE(host);
    auto listener = host->waitForEvent("media-listener");
    ASSERT_TRUE(listener) << host->errorText();
    uint16_t hostPort = nlohmann::json::parse(*listener)["port"].get<uint16_t>();

    // The relay sits in the controller's namespace: the controller dials it on loopback, and it
    // reaches the host across the veth pair.
    std::unique_ptr<UdpLinkRelay> relay;
    controllerSpace->run([&] {
        relay = std::make_unique<UdpLinkRelay>(
            "0.0.0.0", "10.81.0.1", hostPort,
            corvessa::testing::LinkImpairment{link.loss, link.delayMs, link.jitterMs, random()});
    });
    ASSERT_TRUE(host->writeLine("ZV_PEER 10.81.0.2 " + std::to_string(relay->port()) + " " + key + " 21 " + identity +
                                " " + request + " - " + features));
    ASSERT_TRUE(host->waitForEvent("peer-configured"));

    // The controller, in a window on its own display (X reaches it through the socket's file,
    // which every namespace sees), drawing in software.
    auto clientArguments = corvessa::testing::streamingControllerArguments("lossy-session", identity, relay->port(),
                                                                           key, request, randomHex(32, random));
    clientArguments[20] = link.codec;  // the codec the controller asks for
    clientArguments.insert(clientArguments.begin(), {"netns", "exec", controllerSpace->name(), CORVESSA_CLIENT_BIN});
    ChildProcess::Options clientOptions;
    clientOptions.environment["DISPLAY"] = controllerDisplay->display();
    clientOptions.environment["SDL_RENDER_DRIVER"] = "software";
    clientOptions.environment["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
    auto client = ChildProcess::spawn(kIp, clientArguments, clientOptions);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForEvent("connected", 60s)) << client->errorText();
    std::this_thread::sleep_for(3s);
    // A link slower than the automatic bitrate's starting bottom is judged once the controller
    // has found its rate: until then every stream over it overflows the queue, and how long the
    // finding takes on a loaded machine is not what the grabs measure. It must find it, though.
    std::vector<std::string> adaptations;
    if (link.rateKbit < 3000) {
        const auto slower = [&](const std::string& text) {
            auto event = nlohmann::json::parse(text, nullptr, false);
            return event.is_object() && event.value("to", 99.0) * 1000 <= link.rateKbit;
        };
        for (auto until = std::chrono::steady_clock::now() + 30s;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto next = left.count() > 0 ? client->waitForEvent("adaptive-bitrate", left) : std::nullopt;
            ASSERT_TRUE(next) << "the automatic bitrate never came down to the link's rate\n" << client->errorText();
            adaptations.push_back(*next);
            if (slower(*next)) break;
        }
    }

    // About 20 grabs a second for 12 s. A loaded machine gives the grabber fewer turns, so it goes
    // on until it has enough grabs to judge by, within a bound; a share of a handful of grabs
    // would say nothing either way.
    int grabs = 0, correct = 0, grey = 0, unnamed = 0, stale = 0;
    std::vector<double> ages;
    double wrongFor = 0, longestWrong = 0, worst = 99;
    corvessa::testing::WindowGrabber window(controllerDisplay->display(), "Corvessa");
    const auto grabbingFrom = std::chrono::steady_clock::now();
    auto last = grabbingFrom;
    for (;;) {
        const auto grabbing = std::chrono::steady_clock::now() - grabbingFrom;
        if ((grabbing >= 12s && grabs >= kGrabsToJudge) || grabbing >= kLongestGrabbing) break;
        std::this_thread::sleep_for(50ms);
        auto shot = window.grab();
        auto now = std::chrono::steady_clock::now();
        const double sinceLast = std::chrono::duration<double>(now - last).count();
        last = now;
        if (!shot) continue;
        ++grabs;
        RgbImage picture = corvessa::testing::fittedPicture(*shot, kWidth, kHeight);
        bool right = false;
        if (auto frame = namedFrame(picture)) {
            // Below the name's row, whose sharp edges the scaling blurs.
            auto content = [](const RgbImage& image) {
                return corvessa::testing::cropAndResize(image, 0, kBlockHeight + 8, kWidth, kHeight - kBlockHeight - 8,
                                                        kWidth, kHeight - kBlockHeight - 8);
            };
            const double quality = corvessa::testing::psnr(content(picture), content(expectedPicture(*frame)));
            right = quality >= 30;
            if (!right) worst = std::min(worst, quality);
            // A picture that stays on while the stream stands still is right, but not for long.
            std::optional<double> age;
            {
                std::lock_guard<std::mutex> guard(paintedLock);
                auto found = painted.find(*frame);
                if (found != painted.end()) age = std::chrono::duration<double>(now - found->second).count();
            }
            if (right && (!age || *age > 1.5)) {
                right = false;
                ++stale;
            }
            if (right) ages.push_back(*age);
        } else {
            ++unnamed;
        }
        if (flatGrey(picture)) ++grey;
        if (right) {
            ++correct;
            wrongFor = 0;
        } else {
            wrongFor += sinceLast;
            longestWrong = std::max(longestWrong, wrongFor);
        }
    }
    std::optional<std::string> metrics;
    while (auto next = client->waitForEvent("metrics", metrics ? 100ms : 3s)) metrics = next;
    std::sort(ages.begin(), ages.end());
    // What the bottleneck passed, and what overflowed its queue.
    unsigned long long shapedBytes = 0, shapedPackets = 0, overflowed = 0;
    if (auto stats = controllerSpace->output("tc -s qdisc show dev lo")) {
        if (auto at = stats->find(" Sent "); at != std::string::npos) {
            std::sscanf(stats->c_str() + at, " Sent %llu bytes %llu pkt (dropped %llu", &shapedBytes, &shapedPackets,
                        &overflowed);
        }
    }
    std::cout << link.name << ": " << correct << " of " << grabs << " grabs correct, " << unnamed << " unnamed, "
              << stale << " stale, " << grey << " grey, longest wrong stretch " << longestWrong
              << " s, p50 age of a correct grab " << (ages.empty() ? 0.0 : ages[ages.size() / 2] * 1000)
              << " ms, worst PSNR of a named grab " << worst << " dB; relay dropped " << relay->dropped() << " of "
              << relay->dropped() + relay->forwarded() << "; the bottleneck passed " << shapedBytes / 1024
              << " KiB in " << shapedPackets << " datagrams and dropped " << overflowed << "\n"
              << "automatic bitrate, Mbit/s:" << bitrateChanges(adaptations) << ", then"
              << bitrateChanges(client->skipped()) << "\n"
              << (metrics ? *metrics : std::string("no metrics")) << "\n";
    ASSERT_GE(grabs, kGrabsToJudge) << "cannot judge: the window could be grabbed only " << grabs << " times in "
                                    << kLongestGrabbing.count() << " s on this machine\n"
                                    << client->errorText();
    if (link.loss > 0) {
        EXPECT_GT(relay->dropped(), 0u) << "the relay lost nothing: the test proved nothing";
    }
    EXPECT_GT(shapedPackets, 0u) << "nothing went through the bottleneck: the test proved nothing";
    EXPECT_EQ(grey, 0) << "a grey picture was shown";
    EXPECT_GE(double(correct), link.correctAtLeast * grabs);

    client->sendSignal(SIGTERM);
    EXPECT_EQ(client->waitForExit(), 0);
    host->sendSignal(SIGTERM);
    EXPECT_EQ(host->waitForExit(), 0);
}

// Goals on an idle machine: 95% on the Wi-Fi link in either codec and on the loss-free 5 Mbit/s
// one, 90% on the WAN link, 70% on the mobile one. Without parity the mobile link showed 23% here,
// with grey pictures among them. This picture's stream needs about 3 Mbit/s, so a 5 Mbit/s
// bottleneck overflows only where a probe of the bitrate or a keyframe's burst outruns it. A
// 2 Mbit/s one carries less than the automatic bitrate's usual bottom of 3: the first seconds
// overrun it until the bitrate goes below that bottom (about 4 s of the 12 judged; before it
// could, no grab was correct), then the picture stays right.
INSTANTIATE_TEST_SUITE_P(Links, LossyLinkVideoEndToEnd,
                         ::testing::Values(Link{"WiFiH264", "0", 0.005, 5, 2, 50000, 0.8},
                                           Link{"WiFiHEVC", "1", 0.005, 5, 2, 50000, 0.8},
                                           Link{"WanH264", "0", 0.01, 40, 0, 20000, 0.75},
                                           Link{"MobileH264", "0", 0.03, 80, 20, 5000, 0.5},
                                           Link{"RateLimited5Mbit", "0", 0.0, 20, 0, 5000, 0.8},
                                           Link{"RateLimited2Mbit", "0", 0.0, 20, 0, 2000, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
