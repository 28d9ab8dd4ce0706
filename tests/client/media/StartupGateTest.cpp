// When the stream counts as started, and what the stream policy changes when it does not start or
// cannot keep up: frame windows, readiness, the throughput test of observed peers, the fallbacks
// for a missing first frame and the 90 s failure, the decoder's capabilities, and the
// application's own gate, all on a fake clock with the stream tick's 50 ms steps.
#include <gtest/gtest.h>

#include "client/media/ZVStreamPolicy.h"
#include "support/FakeClock.h"

using namespace corvessa;
using corvessa::testing::FakeClock;

namespace {

constexpr uint64_t kStart = 100000;

// A policy driven the way the application drives it: decoded frames arrive at their times and
// the stream tick runs every 50 ms; every event is kept with its time since the start.
struct Timeline {
    FakeClock clock{kStart};
    ZVStreamPolicy policy;
    std::vector<std::pair<int64_t, std::string>> events;

    Timeline(ZVStreamSettings settings, const std::string& peer)
        : policy(settings, 1920, 1080, 60, 96, peer, int64_t(kStart)) {
        take();
    }
    int64_t now() const { return int64_t(clock.now()); }
    int64_t elapsed() const { return now() - int64_t(kStart); }
    void take() {
        for (auto& event : policy.events) events.emplace_back(elapsed(), std::move(event));
        policy.events.clear();
    }
    void frame(int64_t width, int64_t height) {
        policy.noteDecodedSize(width, height, now());
        policy.noteFrameArrivals({now()}, now());
        take();
    }
    void tick() {
        policy.checkStartupTimeout(now());
        take();
    }
    // Frames every `gap` ms (none when 0) before `until` ms after the start, ticking on the way.
    void run(int64_t until, int64_t gap = 0, int64_t width = 1920, int64_t height = 1080) {
        int64_t nextFrame = gap > 0 ? elapsed() + gap : INT64_MAX;
        int64_t nextTick = elapsed() + 50;
        while (elapsed() < until) {
            int64_t next = std::min({nextFrame, nextTick, until});
            clock.set(kStart + uint64_t(next));
            if (next == nextFrame && next < until) {
                frame(width, height);
                nextFrame += gap;
            }
            if (next == nextTick) {
                tick();
                nextTick += 50;
            }
        }
    }
    std::vector<std::string> typesWith(const std::string& needle) const {
        std::vector<std::string> found;
        for (const auto& [at, text] : events) {
            if (text.find(needle) != std::string::npos) found.push_back(text);
        }
        return found;
    }
    std::optional<int64_t> timeOf(const std::string& needle) const {
        for (const auto& [at, text] : events) {
            if (text.find(needle) != std::string::npos) return at;
        }
        return std::nullopt;
    }
};

ZVStreamSettings fixedSettings(int64_t width, int64_t height, ZVCodecChoice codec, int64_t refresh = 60) {
    ZVStreamSettings s;
    s.resolution = ZVResolutionPreference::fixed(width, height);
    s.codec = codec;
    s.refreshRate = refresh;
    return s;
}

}  // namespace

TEST(StartupGate, ReadinessByCadence) {
    struct Case {
        const char* name;
        std::string peer;
        int64_t gap;            // between frames
        int64_t frames;         // how many (then none)
        std::optional<int64_t> readyAt;  // after the first frame
        std::string reason;
    };
    const Case cases[] = {
        {"a steady 60 fps stream", "darwin", 16, 200, 1000, "stable-cadence"},
        {"a steady 3 fps stream", "darwin", 333, 30, 2000, "static-frame-fallback"},
        {"one still frame from a Darwin host", "darwin", 1, 1, 2000, "static-frame-fallback"},
        {"one still frame from a Windows host", "win32", 1, 1, std::nullopt, ""},
        {"a Linux host without a status line", "linux", 16, 200, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t(fixedSettings(1920, 1080, ZVCodecChoice::h264), c.peer);
        t.run(1000);
        int64_t first = t.elapsed() + c.gap;
        t.run(first + c.gap * (c.frames - 1) + 1, c.gap);
        t.run(first + 5000);
        auto ready = t.timeOf("startup-ready");
        if (!c.readyAt) {
            EXPECT_FALSE(ready);
            EXPECT_FALSE(t.policy.presented);
            continue;
        }
        ASSERT_TRUE(ready);
        // Within the stream tick's 50 ms of the moment readiness is due.
        EXPECT_GE(*ready - first, *c.readyAt);
        EXPECT_LT(*ready - first, *c.readyAt + 50);
        EXPECT_NE(t.typesWith("\"reason\":\"" + c.reason + "\"").size(), 0u);
        EXPECT_EQ(t.typesWith("session-established"),
                  std::vector<std::string>{R"({"type":"session-established","width":1920,"height":1080})"});
        EXPECT_TRUE(t.policy.presented);
        EXPECT_TRUE(t.policy.adaptiveBitrate.ready);
    }
    // Two stable windows of a 60 fps stream, byte-exact.
    Timeline t(fixedSettings(1920, 1080, ZVCodecChoice::h264), "darwin");
    t.run(2000, 16);
    EXPECT_EQ(t.typesWith("startup-ready"),
              std::vector<std::string>{R"({"type":"startup-ready","reason":"stable-cadence","windows":2,"frames":65})"});
}

TEST(StartupGate, GapsReopenTheWindows) {
    Timeline t(fixedSettings(1920, 1080, ZVCodecChoice::h264), "darwin");
    int64_t first = t.elapsed() + 16;
    // 200 ms of frames, a 300 ms gap, and so on: every window holds a gap, none is stable.
    for (int burst = 0; burst < 8; ++burst) {
        t.run(t.elapsed() + 201, 16);
        t.run(t.elapsed() + 299);
    }
    // With frames still coming the 2 s rule makes it ready anyway.
    auto ready = t.timeOf(R"("reason":"static-frame-fallback")");
    ASSERT_TRUE(ready);
    EXPECT_GE(*ready - first, 2000);
    EXPECT_FALSE(t.timeOf("stable-cadence"));
}

TEST(StartupGate, AShortRunIsReadyWhenTheTickComesLate) {
    // Four frames 33 ms apart, then a still screen; on a busy machine the next stream tick after
    // the 2 s mark comes 600 ms late, when the last frame is already more than 2 s old.
    Timeline t(fixedSettings(1920, 1080, ZVCodecChoice::h264), "darwin");
    t.run(1000);
    int64_t first = t.elapsed() + 33;
    t.run(first + 3 * 33 + 1, 33);
    t.run(first + 1950);
    t.clock.set(kStart + uint64_t(first + 2600));
    t.tick();
    ASSERT_TRUE(t.timeOf("startup-ready"));
    EXPECT_EQ(*t.timeOf("startup-ready"), first + 2600);
    EXPECT_TRUE(t.policy.presented);
}

TEST(StartupGate, ThroughputTestOfAnObservedPeer) {
    struct Case {
        const char* name;
        int64_t width, height, refresh;
        ZVCodecChoice codec;
        double fps;
        std::vector<std::string> decisions;  // of the "startup-throughput" events, in order
        bool codecFallback;
    };
    const Case cases[] = {
        {"HEVC at 20 fps of 60", 2560, 1440, 60, ZVCodecChoice::hevc, 20, {"KEEP", "KEEP", "KEEP", "KEEP", "FALLBACK_H264"},
         true},
        {"HEVC at 40 fps of 60", 2560, 1440, 60, ZVCodecChoice::hevc, 40, {"KEEP", "KEEP", "KEEP", "KEEP"}, false},
        {"H.264 720p needs no test", 1280, 720, 60, ZVCodecChoice::h264, 5, {}, false},
        {"30 Hz passes at 27 fps", 1920, 1080, 30, ZVCodecChoice::h264, 27, {"KEEP", "KEEP", "KEEP", "KEEP"}, false},
        {"H.264 1440p at 20 fps steps down", 2560, 1440, 60, ZVCodecChoice::h264, 20,
         {"KEEP", "KEEP", "KEEP", "KEEP", "FALLBACK_1080P"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t(fixedSettings(c.width, c.height, c.codec, c.refresh), "win32");
        t.frame(c.width, c.height);
        std::vector<std::string> decisions;
        for (int second = 0; second < 6; ++second) {
            t.clock.advance(1000);
            t.frame(c.width, c.height);
            t.policy.evaluateThroughput(t.now(), c.fps);
            t.take();
        }
        for (const auto& event : t.typesWith("startup-throughput")) {
            auto at = event.find("\"decision\":\"") + 12;
            decisions.push_back(event.substr(at, event.find('"', at) - at));
        }
        EXPECT_EQ(decisions, c.decisions);
        EXPECT_EQ(t.policy.codecFallback, c.codecFallback);
        if (c.codecFallback) {
            EXPECT_TRUE(t.timeOf(R"({"type":"codec-fallback","from":"h265","to":"h264","reason":"encoder_throughput"})"));
            EXPECT_EQ(t.policy.request.codec, 0);
            EXPECT_EQ(t.policy.startupStepDowns, 1);
        }
    }
    // The first low decision, byte-exact.
    Timeline t(fixedSettings(2560, 1440, ZVCodecChoice::hevc), "win32");
    t.frame(2560, 1440);
    for (int second = 0; second < 5; ++second) {
        t.clock.advance(1000);
        t.frame(2560, 1440);
        t.policy.evaluateThroughput(t.now(), 20);
        t.take();
    }
    EXPECT_EQ(t.typesWith("startup-throughput")[2],
              R"({"type":"startup-throughput","fps":20.000,"settling":2,"low":1,"healthy":0,"starved":0,"lossStarved":false,"complete":false,"decision":"KEEP","width":2560,"height":1440,"refreshRate":60})");
}

TEST(StartupGate, NoFirstFrameFallsBackThenFails) {
    struct Case {
        const char* name;
        int64_t width, height;
        ZVCodecChoice codec;
        bool lossStarved;
        std::vector<std::pair<int64_t, std::string>> expected;
        std::string failure;
    };
    const std::string codecFallback = R"({"type":"codec-fallback","from":"h265","to":"h264","reason":"no_first_frame"})";
    const std::string to1080 =
        R"({"type":"resource-mode-fallback","reason":"no_first_frame","width":1920,"height":1080,"refreshRate":60,"persist":false})";
    const std::string to720 =
        R"({"type":"resource-mode-fallback","reason":"no_first_frame","width":1280,"height":720,"refreshRate":60,"persist":false})";
    const Case cases[] = {
        {"2560x1440 HEVC", 2560, 1440, ZVCodecChoice::hevc, false,
         {{20000, codecFallback}, {50000, to1080}, {80000, to720}}, "media_resource_exhausted"},
        {"2560x1440 H.264", 2560, 1440, ZVCodecChoice::h264, false, {{20000, to1080}, {50000, to720}},
         "media_resource_exhausted"},
        {"720p H.264 has nowhere to go", 1280, 720, ZVCodecChoice::h264, false, {}, "media_connect_timeout"},
        {"a starved path holds the fallbacks back", 2560, 1440, ZVCodecChoice::hevc, true, {}, "media_connect_timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t(fixedSettings(c.width, c.height, c.codec), "darwin");
        std::vector<std::pair<int64_t, std::string>> fallbacks;
        while (!t.policy.failure && t.elapsed() < 100000) {
            if (c.lossStarved) t.policy.lastLossStarvedAt = t.now();
            t.run(t.elapsed() + 50);
        }
        for (const auto& [at, text] : t.events) {
            if (text.find("fallback") != std::string::npos) fallbacks.emplace_back(at - at % 50, text);
        }
        EXPECT_EQ(fallbacks, c.expected);
        EXPECT_EQ(t.policy.failure, c.failure);
        EXPECT_EQ(t.elapsed(), 90000);
        EXPECT_FALSE(t.policy.presented);
    }
}

TEST(StartupGate, SoftwareDecodingOfHevcFallsBackOnce) {
    ZVStreamSettings automatic;
    automatic.resolution = ZVResolutionPreference::fixed(1920, 1080);
    automatic.codec = ZVCodecChoice::automatic;
    Timeline t(automatic, "darwin");
    t.policy.noteDecoderSupport(true, false, t.now());
    t.clock.advance(2999);
    t.policy.noteDecoderSupport(false, false, t.now());  // within 3 s of the fallback: nothing
    t.clock.advance(1);
    t.policy.noteDecoderSupport(false, false, t.now());
    t.policy.noteDecoderSupport(false, false, t.now());
    t.policy.noteDecoderSupport(false, true, t.now());
    t.take();
    std::vector<std::string> texts;
    for (const auto& [at, text] : t.events) texts.push_back(text);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"type":"codec-fallback","from":"h265","to":"h264","reason":"decoder_profile"})",
                         R"({"type":"decoder-fallback","to":"software","reason":"hwaccel_unavailable"})"}));
    EXPECT_EQ(t.policy.request.codec, 0);
    EXPECT_EQ(t.policy.decoderRevision, 5);
}

TEST(StartupGate, ApplicationGateCap) {
    struct Case {
        const char* name;
        int64_t runStart;
        int64_t extension;  // 0: none
        int64_t now;
        int64_t lastFrameAge;
        bool timedOut;
    };
    const Case cases[] = {
        {"29.999 s of frames", 10000, 0, 39999, 16, false},
        {"30 s of frames", 10000, 0, 40000, 16, true},
        {"30 s after an extension only", 10000, 30000, 59999, 16, false},
        {"60 s with an extension at 30 s", 10000, 30000, 60000, 16, true},
        {"the newest frame 2 s old", 10000, 0, 50000, 2000, false},
        {"the newest frame 1.999 s old", 10000, 0, 50000, 1999, true},
        {"no frame run", 0, 0, 50000, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVStartupGateCap cap;
        if (c.runStart) {
            for (int64_t at = c.runStart; at < c.now - c.lastFrameAge; at += 1000) cap.noteFrame(at);
            cap.noteFrame(c.now - c.lastFrameAge);
        }
        if (c.extension) {
            EXPECT_TRUE(cap.extend(c.extension));
        }
        EXPECT_EQ(cap.timedOut(c.now), c.timedOut);
    }
    // A new run after 20 s without frames; at most three extensions.
    ZVStartupGateCap cap;
    cap.noteFrame(1000);
    cap.noteFrame(20999);
    EXPECT_EQ(cap.frameRunStartedAt, 1000);
    cap.noteFrame(41000);
    EXPECT_EQ(cap.frameRunStartedAt, 41000);
    EXPECT_TRUE(cap.extend(1) && cap.extend(2) && cap.extend(3));
    EXPECT_FALSE(cap.extend(4));
    EXPECT_EQ(cap.stepDowns, 3);
}

TEST(StartupGate, GateTimeoutEstablishesTheStream) {
    Timeline t(fixedSettings(1920, 1080, ZVCodecChoice::h264), "linux");
    t.run(5000, 16);
    EXPECT_FALSE(t.policy.presented);  // a Linux host that sends no status line never gets ready
    EXPECT_TRUE(t.policy.establishAfterGateTimeout(t.now()));
    t.take();
    EXPECT_TRUE(t.timeOf(R"({"type":"session-established","width":1920,"height":1080,"reason":"startup-gate-timeout"})"));
    EXPECT_TRUE(t.policy.presented);
    EXPECT_FALSE(t.policy.establishAfterGateTimeout(t.now()));
}
