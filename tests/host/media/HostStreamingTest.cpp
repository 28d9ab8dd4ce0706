// The real host program streaming to a test controller (a controller-role transport on
// loopback): the X display of a private Xvfb, with a moving scene drawn on it, arrives as
// H.264 or HEVC that libavcodec decodes frame by frame; a tone played into a private PulseAudio
// arrives as Opus; a resume after a pause brings one fresh keyframe.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <opus.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVMediaReceiver.h"
#include "support/ChildProcess.h"
#include "support/HostStreamingPeer.h"
#include "support/PulseAudioServer.h"
#include "support/TestController.h"
#include "support/TestHostLaunch.h"
#include "support/XEventRecorder.h"
#include "support/XServerOnDisplay.h"
#include "support/XvfbServer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace corvessa;
using namespace corvessa::testing;
using nlohmann::json;

namespace {

int firstNalType(const ZVBytes& bytes, ZVVideoCodec codec) {
    if (bytes.size() < 5 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 1) return -1;
    return codec == ZVVideoCodec::hevc ? (bytes[4] >> 1) & 0x3F : bytes[4] & 0x1F;
}

std::map<std::string, std::optional<std::string>> quietSound() {
    return {{"PULSE_SERVER", "unix:/nonexistent/corvessa-no-server"}};
}

// Runs work on a thread of its own while the peer keeps answering the host, which drops a guest
// it has not heard from for 3.5 s: stopping or starting an X server on a loaded machine can take
// longer than that.
template <typename Work>
auto whileThePeerStays(StreamingPeer& peer, Work work) {
    auto done = std::async(std::launch::async, std::move(work));
    peer.pumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   std::chrono::minutes(2));
    return done.get();
}

}  // namespace

TEST(HostStreaming, DisplayArrivesAsDecodableVideoWithKeyframesOnlyOnRequest) {
    auto xvfb = XvfbServer::start(1280, 720);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    SquareScene scene(xvfb->display());
    ASSERT_TRUE(scene.ok());
    struct Case {
        std::string codecArgument;
        ZVVideoCodec codec;
        std::vector<std::string> attempts;  // codec/hardware/stage/status
    };
    const Case cases[] = {
        {"0", ZVVideoCodec::h264, {"h264/1/create/-12908", "h264/0/ready/0"}},
        {"1", ZVVideoCodec::hevc, {"hevc/1/create/-12908", "hevc/0/ready/0"}},
        // Automatic: the hardware encoders fail as on a machine without them; software H.264.
        {"2", ZVVideoCodec::h264, {"hevc/1/create/-12908", "h264/1/create/-12908", "h264/0/ready/0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("codec argument " + c.codecArgument);
        HostOptions options;
        options.environment = quietSound();
        options.environment["DISPLAY"] = xvfb->display();
        options.environment["CORVESSA_VIRTUAL_DISPLAY"] = std::nullopt;
        options.codec = c.codecArgument;
        StreamingPeer peer(options);
        ASSERT_TRUE(peer.host);
        ASSERT_TRUE(peer.connect());
        // A capture that stalls under load and recovers is restarted (a "capture-wake-recovery"):
        // the new encoder, once started, reports itself again and begins with a keyframe.
        auto restarts = [&] { return peer.diagnostics("capture-wake-recovery").size(); };
        // Decodes the frames from the index on while the link stays answered (the host takes a
        // guest silent for a few seconds as gone); the picture sizes of each frame.
        auto decodeFrom = [&](FrameDecoder& decoder, size_t from) {
            std::vector<ZVEncodedFrame> frames(peer.frames.begin() + ptrdiff_t(from), peer.frames.end());
            auto decoding = std::async(std::launch::async, [&decoder, frames] {
                std::vector<std::vector<std::pair<int, int>>> sizes;
                for (const auto& frame : frames) sizes.push_back(decoder.decode(frame.bytes));
                return sizes;
            });
            while (decoding.wait_for(0s) != std::future_status::ready) peer.pump(50ms);
            return decoding.get();
        };
        // About 30 frames a second; a software HEVC encoder on a loaded machine may take longer.
        peer.pumpUntil([&] { return peer.frames.size() >= 20; }, 60s);
        auto allowed = peer.ofType("guest-allowed");
        ASSERT_GE(allowed.size(), 1u);
        EXPECT_LE(allowed.size(), 1u + restarts());
        EXPECT_EQ(allowed[0]["width"], 1280);
        EXPECT_EQ(allowed[0]["height"], 720);
        EXPECT_EQ(allowed[0]["captureFormat"], "nv12");
        EXPECT_EQ(allowed[0]["encoder"], "software");
        auto configuration = peer.diagnostics("video-encoder-configuration");
        ASSERT_GE(configuration.size(), 1u);
        EXPECT_LE(configuration.size(), 1u + restarts());
        std::vector<std::string> attempts;
        for (const auto& a : configuration[0]["attempts"]) {
            attempts.push_back(a["codec"].get<std::string>() + "/" + std::to_string(a["hardware"].get<bool>()) + "/" +
                               a["stage"].get<std::string>() + "/" + std::to_string(a["status"].get<int>()));
        }
        EXPECT_EQ(attempts, c.attempts);

        ASSERT_GE(peer.frames.size(), 20u) << peer.eventsText();
        const auto& first = peer.frames.front();
        EXPECT_EQ(first.id, 1u);
        EXPECT_TRUE(first.keyFrame);
        EXPECT_EQ(first.codec, c.codec);
        EXPECT_EQ(firstNalType(first.bytes, c.codec), c.codec == ZVVideoCodec::hevc ? 32 : 7);  // VPS / SPS first
        FrameDecoder decoder(c.codec);
        size_t shown = peer.frames.size();
        auto pictures = decodeFrom(decoder, 0);
        size_t decoded = 0, unrequestedKeys = 0;
        for (size_t i = 0; i < shown; ++i) {
            const auto& frame = peer.frames[i];
            EXPECT_EQ(frame.id, i + 1) << "no frame lost on loopback";
            if (i > 0 && frame.keyFrame) ++unrequestedKeys;
            for (const auto& size : pictures[i]) {
                EXPECT_EQ(size, std::make_pair(1280, 720));
                ++decoded;
            }
        }
        EXPECT_EQ(decoded, shown) << "every frame decodes at once";
        EXPECT_LE(unrequestedKeys, restarts()) << "no keyframe unless requested or restarted";

        // Requests every 100 ms, at least 25 of them and on until two keyframes have come (a
        // software encoder on a loaded machine may spend seconds on one): the host honours them
        // at least 500 ms apart. Every keyframe was decided between the first request and the
        // last frame's arrival, so that span bounds their number whatever the load; the exact
        // spacing is checked on a simulated clock (ScreenEncoderPipeline).
        size_t before = shown;
        const auto firstRequest = std::chrono::steady_clock::now();
        auto keyframesSince = [&] {
            return size_t(std::count_if(peer.frames.begin() + ptrdiff_t(before), peer.frames.end(),
                                        [](const ZVEncodedFrame& frame) { return frame.keyFrame; }));
        };
        int requests = 0;
        EXPECT_TRUE(peer.pumpUntil([&] {
            if (requests >= 25 && keyframesSince() >= 2) return true;
            peer.send(23, ZVBytes{1});
            ++requests;
            return false;
        }, 120s)) << peer.eventsText();
        const auto span = std::chrono::steady_clock::now() - firstRequest;
        const size_t keys = keyframesSince();
        EXPECT_GE(keys, 2u);
        // A restarted encoder's first keyframe keeps no spacing from the one before.
        EXPECT_LE(keys, 1 + size_t(span / 500ms) + restarts()) << "keyframes in " << (span / 1ms) << " ms";
        pictures = decodeFrom(decoder, before);
        for (size_t i = before; i < before + pictures.size(); ++i) {
            for (const auto& size : pictures[i - before]) EXPECT_EQ(size, std::make_pair(1280, 720));
        }
        EXPECT_GE(peer.diagnostics("video-send-first").size(), 1u);
        EXPECT_LE(peer.diagnostics("video-send-first").size(), 1u + restarts());
        auto sends = peer.diagnostics("video-send");
        ASSERT_FALSE(sends.empty());
        EXPECT_EQ(sends.back()["mode"].is_string(), true);
        peer.host->sendSignal(SIGTERM);
        EXPECT_EQ(peer.host->waitForExit(), 0);
    }
}

TEST(HostStreaming, ALostDisplayRestartsTheEncoderWithItsRetriesAndComesBackWithInput) {
    auto xvfb = XServerOnDisplay::xvfb(640, 480);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    HostOptions options;
    options.environment = quietSound();
    options.environment["DISPLAY"] = xvfb->display();
    options.environment["CORVESSA_VIRTUAL_DISPLAY"] = std::nullopt;
    StreamingPeer peer(options);
    ASSERT_TRUE(peer.host);
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.host->writeLine("ZV_LOCAL_DISCONNECT_KEY 1"));
    EXPECT_TRUE(peer.pumpUntil([&] { return !peer.frames.empty(); })) << peer.eventsText();
    // The X server goes away under the running capture.
    whileThePeerStays(peer, [&] { xvfb->stop(); });
    ASSERT_TRUE(peer.pumpUntil([&] { return !peer.diagnostics("capture-waiting-for-display").empty(); }));
    // A restart that still reached the server while it was closing down stops once more.
    auto stopped = peer.diagnostics("capture-stopped-error");
    ASSERT_GE(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["width"], 640);
    // A new encoder is started and waits for a display, as at a start without one.
    EXPECT_EQ(peer.diagnostics("capture-waiting-for-display")[0]["retry"], 1);
    EXPECT_TRUE(peer.pumpUntil([&] { return !peer.diagnostics("x-display-lost").empty(); }));

    // The server comes back on the same display: the picture returns, and so does the input.
    size_t allowed = peer.ofType("guest-allowed").size();
    size_t shown = peer.frames.size();
    ASSERT_TRUE(whileThePeerStays(peer, [&] { return xvfb->restart(); }));
    EXPECT_TRUE(peer.pumpUntil([&] { return !peer.diagnostics("x-display-back").empty(); }));
    EXPECT_EQ(peer.diagnostics("x-display-lost").size(), 1u);
    ASSERT_TRUE(peer.pumpUntil([&] { return peer.ofType("guest-allowed").size() > allowed; }, 60s))
        << peer.eventsText();
    EXPECT_TRUE(peer.pumpUntil([&] { return peer.frames.size() > shown; })) << peer.eventsText();
    auto recorder = XEventRecorder::start(xvfb->display());
    ASSERT_TRUE(recorder);
    EXPECT_TRUE(peer.pumpUntil([&] {
        peer.pointer(16384, 16384);  // a quarter of 640x480
        auto events = recorder->events();
        return std::any_of(events.begin(), events.end(), [](const XEventRecorder::Event& event) {
            return event.type == "motion" && std::abs(event.x - 160) <= 1 && std::abs(event.y - 120) <= 1;
        });
    })) << ::testing::PrintToString(recorder->events().size());
    peer.takeMessages(47);
    recorder->showCursor(XC_xterm);
    EXPECT_TRUE(peer.pumpUntil([&] {
        for (const auto& text : peer.takeMessages(47)) {
            if (text.find("|ibeam") != std::string::npos) return true;
        }
        return false;
    })) << "the cursor reports follow the server that came back";
    // The keyboard tap opens its connection again on its own round, maybe after the cursor's:
    // the key is pressed again until it is heard.
    auto pressed = std::chrono::steady_clock::time_point{};
    EXPECT_TRUE(peer.pumpUntil([&] {
        for (const auto& event : peer.ofType("host-local-disconnect")) {
            if (event["key"] == "F12") return true;
        }
        if (std::chrono::steady_clock::now() - pressed >= 500ms) {
            EXPECT_EQ(std::system(("DISPLAY=" + xvfb->display() + " xdotool key F12 >/dev/null 2>&1").c_str()), 0);
            pressed = std::chrono::steady_clock::now();
        }
        return false;
    })) << "the local disconnect key is held again";
    peer.host->sendSignal(SIGTERM);
    EXPECT_EQ(peer.host->waitForExit(), 0);
}

TEST(HostStreaming, ToneArrivesAsOpusAudio) {
    auto sound = PulseAudioServer::start({{"speakers", "Speakers"}});
    if (!sound) GTEST_SKIP() << "no PulseAudio daemon available";
    // A 1 kHz tone played into the private server's default sink for the whole test.
    std::atomic<bool> playing{true};
    // The server is named to the stream, not through the environment: the host is started
    // meanwhile, and its launch reads the environment.
    std::thread player([&] {
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        int error = 0;
        pa_simple* out = pa_simple_new(sound->address().c_str(), "tone", PA_STREAM_PLAYBACK, nullptr, "tone", &format, nullptr, nullptr, &error);
        if (!out) return;
        std::vector<float> block(960);
        uint64_t n = 0;
        while (playing) {
            for (size_t i = 0; i < 480; ++i, ++n) {
                float value = 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0));
                block[2 * i] = block[2 * i + 1] = value;
            }
            pa_simple_write(out, block.data(), block.size() * sizeof(float), &error);
        }
        pa_simple_free(out);
    });
    HostOptions options;
    options.environment["PULSE_SERVER"] = sound->address();
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["CORVESSA_VIRTUAL_DISPLAY"] = "1";
    StreamingPeer peer(options);
    ASSERT_TRUE(peer.host);
    ASSERT_TRUE(peer.connect());
    // Two seconds of sound and a health report that counts more than a second of it; a busy
    // machine may take longer to start the capture.
    peer.pumpUntil([&] {
        auto health = peer.ofType("audio-health");
        return peer.audio.size() >= 200 && !peer.ofType("guest-allowed").empty() && !health.empty() &&
               health.back()["send"].get<int>() > 100;
    }, 60s);
    playing = false;
    player.join();
    auto allowed = peer.ofType("guest-allowed");
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0]["audioCapture"], true);
    ASSERT_GE(peer.audio.size(), 100u) << "100 packets a second";

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_TRUE(decoder);
    std::vector<float> left;
    uint32_t previous = 0;
    for (const auto& packet : peer.audio) {
        ASSERT_GE(packet.size(), 9u);
        uint32_t sequence = loadLE32(packet.data());
        EXPECT_NE(sequence, 0u);
        if (previous != 0) {
            EXPECT_EQ(sequence, previous + 1);
        }
        previous = sequence;
        EXPECT_EQ(loadLE16(packet.data() + 4), 480);
        uint16_t length = loadLE16(packet.data() + 6);
        ASSERT_EQ(packet.size(), 8u + length);
        std::vector<float> pcm(480 * 2);
        ASSERT_EQ(opus_decode_float(decoder, packet.data() + 8, length, pcm.data(), 480, 0), 480);
        for (size_t i = 0; i < 480; ++i) left.push_back(pcm[2 * i]);
    }
    opus_decoder_destroy(decoder);
    // The strongest frequency of the last half second, searched in 1 Hz steps.
    ASSERT_GE(left.size(), 48000u);
    std::vector<float> tail(left.end() - 24000, left.end());
    double best = 0, bestFrequency = 0;
    for (double f = 200; f <= 5000; f += 1) {
        double re = 0, im = 0;
        for (size_t i = 0; i < tail.size(); ++i) {
            double phase = 2 * M_PI * f * double(i) / 48000.0;
            re += tail[i] * std::cos(phase);
            im += tail[i] * std::sin(phase);
        }
        double power = re * re + im * im;
        if (power > best) best = power, bestFrequency = f;
    }
    EXPECT_NEAR(bestFrequency, 1000.0, 10.0);

    auto first = peer.diagnostics("audio-send-first");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["frames"], 480);
    EXPECT_EQ(first[0]["sampleRate"], 48000);
    EXPECT_EQ(first[0]["channels"], 2);
    auto health = peer.ofType("audio-health");
    ASSERT_FALSE(health.empty());
    const auto& last = health.back();
    EXPECT_GT(last["capture"].get<int>(), 100);
    EXPECT_GT(last["encode"].get<int>(), 100);
    EXPECT_GT(last["send"].get<int>(), 100);
    EXPECT_EQ(last["receive"], 0);
    peer.host->sendSignal(SIGTERM);
    EXPECT_EQ(peer.host->waitForExit(), 0);
}

TEST(HostStreaming, ResumeBringsOneFreshKeyframeFromAStillDisplay) {
    // The in-memory display sends one frame and then only idle samples, like a screen that
    // sleeps: after a pause, only the resume capture can bring a picture.
    HostOptions options;
    options.environment = quietSound();
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["CORVESSA_VIRTUAL_DISPLAY"] = "1";
    options.featureFlags = 1;  // granted: the controller may pause the video
    StreamingPeer peer(options);
    ASSERT_TRUE(peer.host);
    ASSERT_TRUE(peer.connect());
    // The display shows its picture for a second, then stays still: frames stop once what was
    // captured has been encoded and sent, which a loaded machine may take a while to finish.
    size_t shown = 0;
    ASSERT_TRUE(peer.pumpUntil([&] { return !peer.frames.empty(); }, 30s)) << peer.eventsText();
    const auto settleBy = std::chrono::steady_clock::now() + 30s;
    peer.pump(2500ms);
    do {
        shown = peer.frames.size();
        peer.pump(1000ms);
    } while (peer.frames.size() != shown && std::chrono::steady_clock::now() < settleBy);
    ASSERT_GE(shown, 1u);
    EXPECT_TRUE(peer.frames[0].keyFrame);
    ASSERT_EQ(peer.frames.size(), shown) << "frames go on from a still display";
    peer.message(50, "pause;seq=1");
    peer.pump(500ms);
    EXPECT_EQ(peer.frames.size(), shown);
    peer.message(50, "resume;seq=2");
    peer.pumpUntil([&] { return peer.frames.size() > shown; }, 20s);
    peer.pump(500ms);
    ASSERT_EQ(peer.frames.size(), shown + 1) << peer.eventsText();
    const auto& resumed = peer.frames.back();
    EXPECT_TRUE(resumed.keyFrame);
    EXPECT_EQ(resumed.id, shown + 1);
    EXPECT_GT(resumed.timestamp100ns, peer.frames[shown - 1].timestamp100ns);
    FrameDecoder decoder(ZVVideoCodec::h264);
    EXPECT_EQ(decoder.decode(resumed.bytes).size(), 1u) << "the resume frame decodes on its own";
    EXPECT_TRUE(peer.diagnostics("resume-frame-failed").empty());
    peer.host->sendSignal(SIGTERM);
    EXPECT_EQ(peer.host->waitForExit(), 0);
}
