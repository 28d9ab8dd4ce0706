// What a person sees of a session: the real controller program on a private Xvfb display,
// streamed known H.264 and HEVC clips by a test host on loopback. Screenshots of its window must
// show the source pictures, and a lost fragment must bring a key-frame request and a recovered
// picture.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peerlink/ZVDatagramFormat.h"
#include "support/ChildProcess.h"
#include "support/RepeatingStream.h"
#include "support/ScreenCapture.h"
#include "support/StreamingTestHost.h"
#include "support/TestVideoClip.h"
#include "support/XvfbServer.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::StreamingTestHost;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Polls screenshots of the session window until it shows `picture` (PSNR above 30 dB once the
// aspect is fitted) or the deadline passes; gives the best PSNR seen.
double waitForPicture(const std::string& display, const platform::VideoImage& picture,
                      std::chrono::milliseconds limit = 20s) {
    auto reference = testing::rgbFromPicture(picture);
    double best = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto shot = testing::captureWindow(display, "Corvessa")) {
            best = std::max(best, testing::psnr(testing::fittedPicture(*shot, picture.width(), picture.height()),
                                                reference));
            if (best > 30) return best;
        }
        std::this_thread::sleep_for(100ms);
    }
    return best;
}

// Sends the clip at 30 pictures a second, as a host would; `drop` leaves out fragments of one
// frame (frame index, fragment indexes).
void stream(StreamingTestHost& host, const testing::TestClip& clip,
            std::optional<std::pair<size_t, std::set<uint16_t>>> drop = std::nullopt) {
    for (size_t index = 0; index < clip.frames.size(); ++index) {
        std::set<uint16_t> dropped;
        if (drop && drop->first == index) dropped = drop->second;
        host.sendFrame(clip.frames[index], dropped);
        std::this_thread::sleep_for(33ms);
    }
}

// Streams the clip until the window shows its last picture, as a host keeps streaming: on a busy
// machine the controller may drop a late backlog and wait for the next key frame (the clip's
// first). Gives the best PSNR seen.
double streamUntilShown(StreamingTestHost& host, const testing::TestClip& clip, const std::string& display) {
    double best = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (best <= 30 && std::chrono::steady_clock::now() < deadline) {
        stream(host, clip);
        best = std::max(best, waitForPicture(display, *clip.pictures.back(), 3s));
    }
    return best;
}

std::unique_ptr<ChildProcess> startController(const testing::XvfbServer& xvfb, StreamingTestHost& host) {
    ChildProcess::Options options;
    options.environment["DISPLAY"] = xvfb.display();
    // SDL's software renderer: the same pixels on every machine, and no GL driver in the process.
    options.environment["SDL_RENDER_DRIVER"] = "software";
    options.environment["SDL_FRAMEBUFFER_ACCELERATION"] = "0";
    return ChildProcess::spawn(CORVESSA_CLIENT_BIN, testing::controllerSessionArguments(host.port(), host.key()),
                               options);
}

class ClientVideoSession : public ::testing::TestWithParam<ZVVideoCodec> {};

TEST_P(ClientVideoSession, WindowShowsTheStreamedPicture) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    auto clip = testing::makeTestClip(GetParam(), kWidth, kHeight, 1, 24);
    ASSERT_TRUE(clip);
    StreamingTestHost host;
    auto child = startController(*xvfb, host);
    ASSERT_TRUE(child->waitForEvent("transport-connected"));

    // The parent's connecting card for this request; the window comes up with it.
    ASSERT_TRUE(child->writeLine("ZV_CONNECTING 1 req-7 11 connecting - 0 0 127.0.0.1"));

    // Before the first frame decodes the host is asked for a key frame again and again.
    ASSERT_TRUE(host.waitFor(ZVPacketType::keyframeRequest, 2));
    {
        testing::RepeatingStream live(host, *clip);
        ASSERT_TRUE(child->waitForEvent("connected")) << child->errorText();
        // The pump's timer writes its reports from another thread, so one may come between.
        auto presented = child->waitForEvent("window-presented");
        ASSERT_TRUE(presented);
        EXPECT_EQ(*presented, R"({"type":"window-presented"})");
        // Frames of the connecting request were shown: the parent hears that the stream is presented.
        auto stream = child->waitForEvent("stream-presented");
        ASSERT_TRUE(stream);
        EXPECT_EQ(*stream, R"({"type":"stream-presented","requestId":"req-7","sendEpoch":11})");
    }

    EXPECT_GT(streamUntilShown(host, *clip, xvfb->display()), 30);
    // Once pictures decode, the start-up repeats stop.
    size_t requests = host.count(ZVPacketType::keyframeRequest);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(host.count(ZVPacketType::keyframeRequest), requests);

    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

TEST_P(ClientVideoSession, LostFragmentBringsAKeyFrameRequestAndTheNextKeyFrameRecovers) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    auto first = testing::makeTestClip(GetParam(), kWidth, kHeight, 2, 12);
    auto second = testing::makeTestClip(GetParam(), kWidth, kHeight, 3, 12);
    ASSERT_TRUE(first && second);
    StreamingTestHost host;
    auto child = startController(*xvfb, host);
    ASSERT_TRUE(child->waitForEvent("transport-connected"));
    {
        testing::RepeatingStream live(host, *first);
        ASSERT_TRUE(child->waitForEvent("window-presented")) << child->errorText();
    }
    ASSERT_GT(streamUntilShown(host, *first, xvfb->display()), 30);

    // One fragment of a P frame goes missing: an H.264 stream shows what arrived of the frame,
    // the missing slice concealed, and goes on; an HEVC stream loses that frame whole and goes
    // on from its decoder's grey stand-in for it, which this clip (no refresh) never heals.
    size_t before = host.count(ZVPacketType::keyframeRequest);
    auto lossy = testing::makeTestClip(GetParam(), kWidth, kHeight, 4, 8);
    ASSERT_TRUE(lossy);
    ASSERT_GE(lossy->frames[3].bytes.size(), 2u);
    stream(host, *lossy, std::make_pair(size_t(3), std::set<uint16_t>{0}));
    auto recovery = child->waitForEvent("video-recovery");
    // A busy controller's own request for a late backlog may come first.
    while (recovery && recovery->find(R"("reason":"decode-backlog")") != std::string::npos) {
        recovery = child->waitForEvent("video-recovery");
    }
    ASSERT_TRUE(recovery);
    EXPECT_EQ(*recovery, R"({"type":"video-recovery","action":"request-keyframe","reason":"fragment-loss"})");
    ASSERT_TRUE(host.waitFor(ZVPacketType::keyframeRequest, before + 1));
    EXPECT_EQ(host.payloads(ZVPacketType::keyframeRequest).back(), ZVBytes{1});
    if (GetParam() == ZVVideoCodec::h264) {
        EXPECT_GT(waitForPicture(xvfb->display(), *lossy->pictures.back(), 5s), 30);
    } else {
        // The scene after the loss never shows as sent.
        EXPECT_LT(waitForPicture(xvfb->display(), *lossy->pictures.back(), 1500ms), 30);
    }

    // The host answers with a new key frame; the picture follows the new scene.
    EXPECT_GT(streamUntilShown(host, *second, xvfb->display()), 30);

    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
}

TEST(ClientVideoSessionWindow, HostPointerShapeShowsAndTheCloseButtonEndsTheSession) {
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    auto clip = testing::makeTestClip(ZVVideoCodec::h264, kWidth, kHeight, 6, 4);
    ASSERT_TRUE(clip);
    StreamingTestHost host;
    auto child = startController(*xvfb, host);
    ASSERT_TRUE(child->waitForEvent("transport-connected"));
    {
        testing::RepeatingStream live(host, *clip);
        ASSERT_TRUE(child->waitForEvent("window-presented"));
    }
    ASSERT_GT(streamUntilShown(host, *clip, xvfb->display()), 30);
    ASSERT_TRUE(testing::movePointerInto(xvfb->display(), "Corvessa", 300, 300));
    auto arrow = testing::currentCursorImage(xvfb->display());
    ASSERT_TRUE(arrow);

    // The host's pointer report (kind 47) puts its cursor shape on the window.
    auto cursorIs = [&](bool arrowExpected) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if ((testing::currentCursorImage(xvfb->display()) == arrow) == arrowExpected) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    host.userData().sendText(47, "5|ibeam|mode=absolute;x=10;y=20");
    EXPECT_TRUE(cursorIs(false)) << child->errorText();
    // An older report is ignored; a newer one that names a diagonal size shows the arrow.
    host.userData().sendText(47, "4|arrow");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(cursorIs(false));
    host.userData().sendText(47, "6|size-nesw");
    EXPECT_TRUE(cursorIs(true));

    // The window's close button ends the session as the user's own choice.
    ASSERT_TRUE(testing::requestWindowClose(xvfb->display(), "Corvessa"));
    EXPECT_TRUE(child->waitForEvent("user-disconnect"));
    EXPECT_TRUE(child->waitForEvent("disconnected"));
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
    ASSERT_TRUE(host.waitFor(ZVPacketType::disconnect, 1));
    EXPECT_EQ(stringFromBytes(host.payloads(ZVPacketType::disconnect).front()), "window-close");
}

INSTANTIATE_TEST_SUITE_P(Codecs, ClientVideoSession, ::testing::Values(ZVVideoCodec::h264, ZVVideoCodec::hevc),
                         [](const auto& info) { return info.param == ZVVideoCodec::h264 ? "H264" : "HEVC"; });

TEST(ClientVideoSessionHeadless, WithoutADisplayFramesAreStillDecodedAndCounted) {
    auto clip = testing::makeTestClip(ZVVideoCodec::h264, kWidth, kHeight, 5, 10);
    ASSERT_TRUE(clip);
    StreamingTestHost host;
    auto child = ChildProcess::spawn(CORVESSA_CLIENT_BIN, testing::controllerSessionArguments(host.port(), host.key()));
    ASSERT_TRUE(child->waitForEvent("transport-connected"));
    EXPECT_TRUE(child->waitForError("no display could be opened"));
    // On a busy machine the decoder's set-up may outlast the queue's wait, and the frames behind
    // it are dropped until a key frame: stream as a host keeps streaming until the window is
    // presented, let the count settle, then count one clip on the ready decoder.
    {
        testing::RepeatingStream live(host, *clip);
        ASSERT_TRUE(child->waitForEvent("window-presented"));
    }
    auto decodedSoFar = [&]() -> std::optional<uint64_t> {
        auto metrics = child->waitForEvent("metrics");
        if (!metrics) return std::nullopt;
        return nlohmann::json::parse(*metrics)["decodedFrames"].get<uint64_t>();
    };
    auto settled = decodedSoFar();
    for (auto next = decodedSoFar(); settled && next && *next != *settled; next = decodedSoFar()) settled = next;
    ASSERT_TRUE(settled);
    uint64_t expected = *settled + clip->frames.size();
    stream(host, *clip);
    // The once-a-second metrics count what was decoded and presented to the headless window.
    uint64_t decoded = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (decoded < expected && std::chrono::steady_clock::now() < deadline) {
        auto metrics = child->waitForEvent("metrics");
        ASSERT_TRUE(metrics);
        auto json = nlohmann::json::parse(*metrics);
        decoded = json["decodedFrames"].get<uint64_t>();
        EXPECT_EQ(json["decodeFailures"], 0);
        if (decoded == expected) {
            EXPECT_GT(json["presentedFrames"].get<uint64_t>(), 0u);
            EXPECT_EQ(json["compatibilityRenderer"], true);
            EXPECT_EQ(json["decoder"], "software");
        }
    }
    EXPECT_EQ(decoded, expected);
    child->sendSignal(SIGTERM);
    EXPECT_EQ(child->waitForExit(), 0) << child->errorText();
    // Said once, not for every frame.
    auto text = child->errorText();
    EXPECT_EQ(text.find("no display"), text.rfind("no display"));
}

}  // namespace
}  // namespace corvessa
