// The real host program on X desktops that change under it, streaming to a test controller: a
// screen that xrandr resizes (Xephyr), a display of another aspect than the stream, a display
// that stays still, 16- and 30-bit displays, and a sound server that dies and comes back.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <opus.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "support/HostStreamingPeer.h"
#include "support/PulseAudioServer.h"
#include "support/XServerOnDisplay.h"

using namespace corvessa;
using namespace corvessa::testing;
using nlohmann::json;

namespace {

std::map<std::string, std::optional<std::string>> onDisplay(const std::string& display) {
    return {{"DISPLAY", display},
            {"CORVESSA_VIRTUAL_DISPLAY", std::nullopt},
            {"PULSE_SERVER", "unix:/nonexistent/corvessa-no-server"}};
}

// Where the X server has its pointer.
std::optional<std::pair<int, int>> pointerOn(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return std::nullopt;
    ::Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    std::optional<std::pair<int, int>> at;
    if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask)) at = {x, y};
    XCloseDisplay(display);
    return at;
}

// The size of the pictures of the frames received since `from`, decoded in order from the
// first frame; (0, 0) when none decoded.
std::pair<int, int> lastPictureSize(const StreamingPeer& peer, FrameDecoder& decoder, size_t& decoded) {
    std::pair<int, int> size{0, 0};
    for (; decoded < peer.frames.size(); ++decoded) {
        for (const auto& picture : decoder.decode(peer.frames[decoded].bytes)) size = picture;
    }
    if (size == std::pair<int, int>{0, 0}) size = {decoder.width(), decoder.height()};
    return size;
}

// The strongest frequency (1 Hz steps) of the last half second of the Opus packets' left channel.
double strongestFrequency(const std::vector<ZVBytes>& packets) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    if (!decoder) return 0;
    std::vector<float> left;
    for (const auto& packet : packets) {
        uint16_t length = loadLE16(packet.data() + 6);
        if (packet.size() != 8u + length) continue;
        std::vector<float> pcm(480 * 2);
        if (opus_decode_float(decoder, packet.data() + 8, length, pcm.data(), 480, 0) != 480) continue;
        for (size_t i = 0; i < 480; ++i) left.push_back(pcm[2 * i]);
    }
    opus_decoder_destroy(decoder);
    if (left.size() < 24000) return 0;
    std::vector<float> tail(left.end() - 24000, left.end());
    double best = 0, bestFrequency = 0;
    for (double f = 200; f <= 5000; f += 1) {
        double re = 0, im = 0;
        for (size_t i = 0; i < tail.size(); ++i) {
            double phase = 2 * M_PI * f * double(i) / 48000.0;
            re += tail[i] * std::cos(phase);
            im += tail[i] * std::sin(phase);
        }
        if (re * re + im * im > best) best = re * re + im * im, bestFrequency = f;
    }
    return bestFrequency;
}

bool xrandrSize(const std::string& display, const std::string& size) {
    return std::system(("DISPLAY=" + display + " xrandr -s " + size + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(HostDesktop, TheCaptureAndTheInputFollowTheScreenAsItGrowsAndShrinks) {
    auto xephyr = XServerOnDisplay::xephyr(1280, 720);
    if (!xephyr) GTEST_SKIP() << "Xephyr is not available";
    HostOptions options;
    options.environment = onDisplay(xephyr->display());
    StreamingPeer peer(options);
    ASSERT_TRUE(peer.connect()) << peer.host->errorText();
    FrameDecoder decoder(ZVVideoCodec::h264);
    size_t decoded = 0;
    ASSERT_TRUE(peer.pumpUntil([&] { return lastPictureSize(peer, decoder, decoded) == std::make_pair(1280, 720); }))
        << decoder.width() << "x" << decoder.height() << "\n" << peer.eventsText();

    struct Step {
        std::string size;
        int width, height;
    };
    const Step steps[] = {{"1600x1200", 1600, 1200}, {"1024x768", 1024, 768}, {"1280x720", 1280, 720}};
    size_t allowed = peer.ofType("guest-allowed").size();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.size);
        ASSERT_TRUE(xrandrSize(xephyr->display(), step.size));
        // A new capture at the new size: the host says so, and the pictures have that size.
        ASSERT_TRUE(peer.pumpUntil([&] { return peer.ofType("guest-allowed").size() > allowed; }))
            << peer.host->errorText();
        allowed = peer.ofType("guest-allowed").size();
        auto started = peer.ofType("guest-allowed").back();
        EXPECT_EQ(started["width"], step.width);
        EXPECT_EQ(started["height"], step.height);
        EXPECT_TRUE(peer.pumpUntil(
            [&] { return lastPictureSize(peer, decoder, decoded) == std::make_pair(step.width, step.height); }))
            << decoder.width() << "x" << decoder.height() << "\n" << peer.eventsText();
        // The far corner of the picture is the far corner of the screen as it is now.
        peer.pointer(65535, 65535);
        EXPECT_TRUE(peer.pumpUntil([&] {
            return pointerOn(xephyr->display()) == std::make_pair(step.width - 1, step.height - 1);
        })) << (pointerOn(xephyr->display()) ? pointerOn(xephyr->display())->first : -1);
        peer.pointer(32768, 32768);
        EXPECT_TRUE(peer.pumpUntil(
            [&] { return pointerOn(xephyr->display()) == std::make_pair(step.width / 2, step.height / 2); }));
    }
    auto stopped = peer.diagnostics("capture-stopped-error");
    ASSERT_FALSE(stopped.empty());
    EXPECT_NE(stopped[0]["detail"].get<std::string>().find("the display changed from 1280x720 to 1600x1200"),
              std::string::npos)
        << stopped[0].dump();
    peer.host->sendSignal(SIGTERM);
    EXPECT_EQ(peer.host->waitForExit(), 0);
}

TEST(HostDesktop, ADisplayOfAnotherAspectKeepsItsShapeAndItsCorners) {
    auto xvfb = XServerOnDisplay::xvfb(1280, 1024);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    // A 200x200 square at (540, 412) on the 1280x1024 display.
    SquareScene scene(xvfb->display(), std::make_pair(540, 412));
    ASSERT_TRUE(scene.ok());
    HostOptions options;
    options.environment = onDisplay(xvfb->display());
    options.width = "1280";
    options.height = "720";
    StreamingPeer peer(options);
    ASSERT_TRUE(peer.connect()) << peer.host->errorText();
    FrameDecoder decoder(ZVVideoCodec::h264);
    size_t decoded = 0;
    ASSERT_TRUE(peer.pumpUntil([&] {
        lastPictureSize(peer, decoder, decoded);
        return decoder.width() == 1280 && brightBox(decoder).width > 0;
    }));
    // The display fills 900x720 in the middle of the frame (190 px bands left and right): the
    // square is 200 * 720 / 1024 = 140.6 px on each side, at (190 + 540 * 0.703, 412 * 0.703).
    auto box = brightBox(decoder);
    EXPECT_NEAR(box.width, 141, 3);
    EXPECT_NEAR(box.height, 141, 3);
    EXPECT_NEAR(box.x, 570, 3);
    EXPECT_NEAR(box.y, 290, 3);

    // Pointer records at the corners and the middle of the picture land there on the display.
    struct Corner {
        uint32_t x, y;
        int displayX, displayY;
    };
    const Corner corners[] = {
        {9728, 0, 0, 0},          // 190 / 1280 of the frame: the picture's left edge
        {55807, 65535, 1279, 1023},  // 1090 / 1280: its right edge
        {32768, 32768, 640, 512},
    };
    for (const auto& corner : corners) {
        SCOPED_TRACE(std::to_string(corner.x) + "," + std::to_string(corner.y));
        peer.pointer(corner.x, corner.y);
        EXPECT_TRUE(peer.pumpUntil([&] {
            auto at = pointerOn(xvfb->display());
            return at && std::abs(at->first - corner.displayX) <= 1 && std::abs(at->second - corner.displayY) <= 1;
        })) << pointerOn(xvfb->display())->first << "," << pointerOn(xvfb->display())->second;
    }
    peer.host->sendSignal(SIGTERM);
    EXPECT_EQ(peer.host->waitForExit(), 0);
}

TEST(HostDesktop, AStillDisplayIsIdleUntilSomethingMoves) {
    auto xvfb = XServerOnDisplay::xvfb(640, 480);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    SquareScene scene(xvfb->display(), std::make_pair(100, 100));
    ASSERT_TRUE(scene.ok());
    HostOptions options;
    options.environment = onDisplay(xvfb->display());
    StreamingPeer peer(options);
    ASSERT_TRUE(peer.connect()) << peer.host->errorText();
    // The square is drawn once; after that the capture reports idle and nothing is encoded.
    ASSERT_TRUE(peer.pumpUntil([&] {
        for (const auto& status : peer.diagnostics("capture-status")) {
            if (status["status"] == 1 && status["hasImage"] == false) return true;
        }
        return false;
    })) << peer.eventsText();
    // The drawn picture may still be on its way on a busy machine: wait for it, then let what was
    // in flight arrive before counting.
    ASSERT_TRUE(peer.pumpUntil([&] { return !peer.frames.empty(); })) << peer.eventsText();
    peer.pump(1s);
    size_t still = peer.frames.size();
    EXPECT_TRUE(peer.frames.front().keyFrame);
    peer.pump(2s);
    EXPECT_EQ(peer.frames.size(), still) << "nothing drawn, nothing sent";
    // A requested keyframe still comes.
    peer.send(ZVPacketType::keyframeRequest, ZVBytes{1});
    ASSERT_TRUE(peer.pumpUntil([&] { return peer.frames.size() > still; }));
    EXPECT_TRUE(peer.frames.back().keyFrame);
    peer.pump(1s);
    size_t requested = peer.frames.size();
    EXPECT_EQ(requested, still + 1);
    // A moving square is sent again, frame after frame.
    scene.startMoving();
    EXPECT_TRUE(peer.pumpUntil([&] { return peer.frames.size() >= requested + 20; }));
    peer.host->sendSignal(SIGTERM);
    EXPECT_EQ(peer.host->waitForExit(), 0);
}

TEST(HostDesktop, SixteenAndThirtyBitDisplaysStreamLikeTwentyFourBitOnes) {
    for (int depth : {16, 30}) {
        SCOPED_TRACE(depth);
        auto xvfb = XServerOnDisplay::xvfb(640, 480, depth);
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        SquareScene scene(xvfb->display(), std::make_pair(100, 100));
        ASSERT_TRUE(scene.ok());
        HostOptions options;
        options.environment = onDisplay(xvfb->display());
        StreamingPeer peer(options);
        ASSERT_TRUE(peer.connect()) << peer.host->errorText();
        FrameDecoder decoder(ZVVideoCodec::h264);
        size_t decoded = 0;
        ASSERT_TRUE(peer.pumpUntil([&] {
            lastPictureSize(peer, decoder, decoded);
            return brightBox(decoder).width > 0;
        })) << peer.host->errorText() << peer.eventsText();
        auto box = brightBox(decoder);
        EXPECT_NEAR(box.x, 100, 2);
        EXPECT_NEAR(box.y, 100, 2);
        EXPECT_NEAR(box.width, 200, 2);
        EXPECT_NEAR(box.height, 200, 2);
        EXPECT_TRUE(peer.diagnostics("screen_capture_start_failed").empty());
        peer.host->sendSignal(SIGTERM);
        EXPECT_EQ(peer.host->waitForExit(), 0);
    }
}

TEST(HostDesktop, SystemSoundComesBackAfterTheSoundServerRestarts) {
    auto sound = PulseAudioServer::start({{"speakers", "Speakers"}});
    if (!sound) GTEST_SKIP() << "no PulseAudio daemon available";
    auto xvfb = XServerOnDisplay::xvfb(320, 240);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    // A 1 kHz tone played into the server's default sink, again whenever the server is back.
    std::atomic<bool> playing{true};
    // The server is named to the stream, not through the environment: the host is started
    // meanwhile, and its launch reads the environment.
    const std::string server = sound->address();
    std::thread player([&] {
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        std::vector<float> block(960);
        uint64_t n = 0;
        while (playing) {
            int error = 0;
            pa_simple* out =
                pa_simple_new(server.c_str(), "tone", PA_STREAM_PLAYBACK, nullptr, "tone", &format, nullptr, nullptr, &error);
            if (!out) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            while (playing) {
                for (size_t i = 0; i < 480; ++i, ++n) {
                    float value = 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0));
                    block[2 * i] = block[2 * i + 1] = value;
                }
                if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) break;
            }
            pa_simple_free(out);
        }
    });
    HostOptions options;
    options.environment = onDisplay(xvfb->display());
    options.environment["PULSE_SERVER"] = sound->address();
    StreamingPeer peer(options);
    ASSERT_TRUE(peer.connect()) << peer.host->errorText();
    ASSERT_TRUE(peer.pumpUntil([&] { return peer.audio.size() >= 100; }));
    ASSERT_TRUE(sound->killAndRestart());
    size_t before = peer.audio.size();
    // The capture stops with an error and starts again until the sound is back.
    EXPECT_TRUE(peer.pumpUntil([&] { return !peer.diagnostics("capture-stopped-error").empty(); }));
    EXPECT_TRUE(peer.pumpUntil([&] { return peer.audio.size() >= before + 200; }, 60s)) << peer.host->errorText();
    playing = false;
    player.join();

    // The packets after the restart decode to the tone; their numbering goes on.
    uint32_t previous = 0;
    for (const auto& packet : peer.audio) {
        ASSERT_GE(packet.size(), 9u);
        uint32_t sequence = loadLE32(packet.data());
        if (previous != 0) {
            EXPECT_EQ(sequence, previous + 1);
        }
        previous = sequence;
    }
    std::vector<ZVBytes> after(peer.audio.begin() + ptrdiff_t(before), peer.audio.end());
    EXPECT_NEAR(strongestFrequency(after), 1000.0, 10.0);
    auto allowed = peer.ofType("guest-allowed");
    ASSERT_GE(allowed.size(), 2u);
    EXPECT_EQ(allowed.back()["audioCapture"], true);
    peer.host->sendSignal(SIGTERM);
    EXPECT_EQ(peer.host->waitForExit(), 0);
}
