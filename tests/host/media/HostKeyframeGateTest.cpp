// The real host program against a hostile test controller on loopback: whatever it sends
// (keyframe requests on a still or a changing screen, pauses and resumes, stream-settings
// changes) gets it at most about two keyframes a second; a controller that never announced
// repair gets its requested keyframes 500 ms apart, one that did a refresh period apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "session/ZVStreamSettingsKey.h"
#include "session/ZVVideoRepairReport.h"
#include "support/HostStreamingPeer.h"
#include "support/XvfbServer.h"

using namespace corvessa;
using namespace corvessa::testing;
using namespace std::chrono_literals;

namespace {

HostOptions hostOn(const XvfbServer& xvfb) {
    HostOptions options;
    options.environment = {{"PULSE_SERVER", "unix:/nonexistent/corvessa-no-server"},
                           {"DISPLAY", xvfb.display()},
                           {"CORVESSA_VIRTUAL_DISPLAY", std::nullopt}};
    options.featureFlags = 1;  // granted: the controller may pause the video
    return options;
}

size_t keyframesFrom(const StreamingPeer& peer, size_t from) {
    return size_t(std::count_if(peer.frames.begin() + ptrdiff_t(from), peer.frames.end(),
                                [](const ZVEncodedFrame& frame) { return frame.keyFrame; }));
}

}  // namespace

TEST(HostKeyframeGate, AHostileControllerGetsAtMostTwoKeyframesASecond) {
    auto xvfb = XvfbServer::start(640, 360);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    struct Case {
        const char* name;
        bool moving;
        // Sent every 100 ms of the flood; n counts the calls.
        std::function<void(StreamingPeer&, uint32_t n)> flood;
        bool keyframesWanted;  // the flood itself asks for keyframes
    };
    const Case cases[] = {
        {"requests on a still screen", false,
         [](StreamingPeer& peer, uint32_t) {
             for (int i = 0; i < 5; ++i) peer.send(23, ZVBytes{1});
         },
         true},
        {"requests on a changing screen", true,
         [](StreamingPeer& peer, uint32_t) {
             for (int i = 0; i < 5; ++i) peer.send(23, ZVBytes{2});
         },
         true},
        {"pauses and resumes", true,
         [](StreamingPeer& peer, uint32_t n) {
             for (uint32_t i = 0; i < 3; ++i) {
                 uint32_t sequence = 2 * (3 * n + i) + 1;
                 peer.message(50, "pause;seq=" + std::to_string(sequence));
                 peer.message(50, "resume;seq=" + std::to_string(sequence + 1));
             }
         },
         true},
        {"stream-settings changes", true,
         [](StreamingPeer& peer, uint32_t n) {
             for (uint32_t i = 0; i < 3; ++i) {
                 peer.message(32, streamSettingsKey({0, 10, (3 * n + i) % 2 ? 25 : 30, 60}));
             }
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SquareScene scene(xvfb->display(), c.moving ? std::nullopt : std::optional(std::pair(100, 100)));
        ASSERT_TRUE(scene.ok());
        StreamingPeer peer(hostOn(*xvfb));
        ASSERT_TRUE(peer.host);
        ASSERT_TRUE(peer.connect());
        ASSERT_TRUE(peer.pumpUntil([&] { return !peer.frames.empty(); }, 60s)) << peer.eventsText();
        // A capture that stalls under load and recovers restarts the encoder, which begins with
        // a keyframe of its own.
        auto restarts = [&] { return peer.diagnostics("capture-wake-recovery").size(); };
        const size_t before = peer.frames.size();
        const auto started = std::chrono::steady_clock::now();
        uint32_t n = 0;
        peer.pumpUntil([&] {
            c.flood(peer, n++);
            return std::chrono::steady_clock::now() - started >= 4s;
        }, 30s);
        // What the flood asked for arrives, and the settings' one restart comes.
        peer.pumpUntil([&] { return !c.keyframesWanted || keyframesFrom(peer, before) >= 1; }, 30s);
        peer.pump(1500ms);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const size_t keys = keyframesFrom(peer, before);
        if (c.keyframesWanted) {
            EXPECT_GE(keys, 1u) << peer.eventsText();
        }
        // At most one keyframe each 500 ms of the span, one more for where the span began and
        // one for the settings' restart.
        EXPECT_LE(double(keys), 2 + 2 * seconds + double(restarts())) << keys << " keyframes in " << seconds << " s";
        if (!c.keyframesWanted) {
            // The burst of changes restarted the encoder with the last of them.
            auto answers = peer.takeMessages(33);
            ASSERT_FALSE(answers.empty());
            const std::string& answer = answers.back();
            ASSERT_GT(answer.size(), 2u);
            EXPECT_EQ(answer.substr(answer.size() - 2), "|0");
            auto settings = parseStreamSettingsKey(answer.substr(0, answer.size() - 2));
            ASSERT_TRUE(settings) << answer;
            EXPECT_EQ(settings->fps, (3 * n - 1) % 2 ? 25 : 30);
        }
        peer.host->sendSignal(SIGTERM);
        EXPECT_EQ(peer.host->waitForExit(), 0);
    }
}

TEST(HostKeyframeGate, RequestedKeyframesComeAGateApart) {
    auto xvfb = XvfbServer::start(640, 360);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    SquareScene scene(xvfb->display());
    ASSERT_TRUE(scene.ok());
    struct Case {
        const char* name;
        bool announceRepair;
        double shortestMedianMs, longestMedianMs;  // the gaps between keyframes
    };
    // The encoder sweeps a one-second intra refresh: a controller that announced repair waits
    // for it; one that did not gets the plain 500 ms.
    const Case cases[] = {
        {"no repair announced", false, 450, 800},
        {"repair announced", true, 950, 1e9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingPeer peer(hostOn(*xvfb));
        ASSERT_TRUE(peer.host);
        ASSERT_TRUE(peer.connect());
        ASSERT_TRUE(peer.pumpUntil([&] { return !peer.frames.empty(); }, 60s)) << peer.eventsText();
        if (c.announceRepair) peer.message(kVideoRepairReportKind, videoRepairReportText({1, 0}));
        peer.pump(500ms);
        const size_t before = peer.frames.size();
        // Requests ten times a second, until seven keyframes came (a loaded machine may take long).
        ASSERT_TRUE(peer.pumpUntil([&] {
            peer.send(23, ZVBytes{1});
            return keyframesFrom(peer, before) >= 7;
        }, 120s)) << peer.eventsText();
        std::vector<double> gaps;
        std::optional<uint64_t> last;
        for (size_t i = before; i < peer.frames.size(); ++i) {
            const auto& frame = peer.frames[i];
            if (!frame.keyFrame) continue;
            if (last) gaps.push_back(double(frame.timestamp100ns - *last) / 1e4);
            last = frame.timestamp100ns;
        }
        ASSERT_GE(gaps.size(), 6u);
        std::sort(gaps.begin(), gaps.end());
        const double median = gaps[gaps.size() / 2];
        EXPECT_GE(median, c.shortestMedianMs);
        EXPECT_LE(median, c.longestMedianMs);
        peer.host->sendSignal(SIGTERM);
        EXPECT_EQ(peer.host->waitForExit(), 0);
    }
}
