// The stream policy's requests and its reading of the host's answers: the bitrate formula, the
// mode key's generation and DPI, resolution and host session status, the host's display list,
// the overlay's choices, and the guard's revert to the last good settings, event texts byte-exact.
#include <gtest/gtest.h>

#include "client/media/ZVStreamPolicy.h"
#include "session/ZVStreamSettingsKey.h"
#include "support/FakeClock.h"

using namespace corvessa;
using corvessa::testing::FakeClock;

namespace {

ZVStreamSettings settings(ZVResolutionPreference resolution, ZVCodecChoice codec = ZVCodecChoice::automatic,
                          bool automaticBitrate = true, int64_t bitrate = 20, int64_t refresh = 60) {
    ZVStreamSettings s;
    s.resolution = resolution;
    s.codec = codec;
    s.automaticBitrate = automaticBitrate;
    s.bitrate = bitrate;
    s.refreshRate = refresh;
    return s;
}

std::vector<std::string> takeEvents(ZVStreamPolicy& policy) {
    auto events = std::move(policy.events);
    policy.events.clear();
    return events;
}

const std::string kHostStatus =
    "gen=4;backend=xvfb;mode=1920x1080@60;dpi=96;h265=0;hardware=1;fallback=1;reason=throughput;fps=59.9;"
    "capture=1.25;encode=3;bitrate=12";

}  // namespace

TEST(StreamPolicy, BitrateFormula) {
    struct Case {
        int64_t width, height, fps;
        bool hevc;
        int64_t mbps;
    };
    const Case cases[] = {
        {1280, 720, 30, false, 6},      {7680, 4320, 240, false, 704}, {7680, 4320, 480, false, 1000},
        {640, 480, 24, true, 3},        {1920, 1080, 60, false, 22},   {1920, 1080, 60, true, 15},
        {3840, 2160, 60, false, 67},    {3840, 2160, 60, true, 45},    {1920, 1080, 0, false, 22},
        {1920, 1080, 10, false, 10},    {1920, 1080, 24, false, 10},   {1920, 1080, 30, false, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(streamBitrateMbps(c.width, c.height, c.fps, c.hevc), c.mbps)
            << c.width << "x" << c.height << "@" << c.fps << (c.hevc ? " hevc" : " h264");
    }
}

TEST(StreamPolicy, OfferedRatesAndStepDowns) {
    EXPECT_EQ(nearestOfferedRefresh(1920, 1080, 100), 120);
    EXPECT_EQ(nearestOfferedRefresh(1280, 720, 45), 30);  // a tie goes to the earlier rate
    EXPECT_EQ(nearestOfferedRefresh(3840, 1080, 240), 60);
    EXPECT_EQ(nearestOfferedRefresh(1000, 700, 155), 150);
    EXPECT_EQ(ZVStreamOptions::presets().size(), 17u);
    EXPECT_EQ(ZVStreamOptions::presets().back().label, "7680 x 4320 (8K UHD 16:9)");
    struct Case {
        int64_t width, height, rate;
        std::optional<ZVStartupMode> step;
    };
    const Case cases[] = {
        {3840, 2160, 120, ZVStartupMode{1920, 1080, 60}}, {1920, 1080, 60, ZVStartupMode{1280, 720, 60}},
        {1920, 1080, 120, ZVStartupMode{1920, 1080, 60}}, {2560, 1440, 30, ZVStartupMode{1920, 1080, 30}},
        {1280, 720, 60, std::nullopt},                    {1280, 720, 30, std::nullopt},
        {1280, 720, 120, ZVStartupMode{1280, 720, 60}},   {0, 1080, 60, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startupStepDown(c.width, c.height, c.rate), c.step) << c.width << "x" << c.height << "@" << c.rate;
    }
}

TEST(StreamPolicy, LaunchRequestsAndTheModeKeyGeneration) {
    FakeClock clock;
    ZVStreamPolicy policy(settings(ZVResolutionPreference::fixed(2560, 1440), ZVCodecChoice::hevc, false, 25, 120),
                          1920, 1080, 60, 96, "darwin", int64_t(clock.now()));
    const auto& r = policy.request;
    EXPECT_EQ(resolutionRequestKey(r.width, r.height, r.refreshRate, r.dpi, r.generation, r.fixedSize),
              "2560x1440@120;144;gen=1;fixed=1");
    EXPECT_EQ(streamSettingsKey({r.codec, r.bitrate, r.streamRefreshRate, r.streamRefreshRate}),
              "h265=1;bitrate=25;fps=120;refresh=120");
    EXPECT_EQ(r.resolutionRevision, 1);
    EXPECT_EQ(r.streamRevision, 1);

    // The same mode with only another DPI still reaches the host as a new generation.
    policy.setLocalDpi(192, int64_t(clock.now()));
    policy.adaptive = true;
    policy.requestResolution(2560, 1440, int64_t(clock.now()));
    EXPECT_EQ(policy.request.generation, 2);
    EXPECT_EQ(policy.request.dpi, 192);
    EXPECT_FALSE(policy.request.fixedSize);
    // Nothing changed at all: a new revision, the same generation.
    policy.requestResolution(2560, 1440, int64_t(clock.now()));
    EXPECT_EQ(policy.request.generation, 2);
    EXPECT_EQ(policy.request.resolutionRevision, 3);

    // Keeping the host's size sends no mode; an automatic bitrate starts below what a path not yet
    // measured carries, under the recommendation (12) as its ceiling.
    ZVStreamPolicy host(settings(ZVResolutionPreference::host(), ZVCodecChoice::h264, true, 50, 30), 1920, 1080, 0,
                        96, "darwin", int64_t(clock.now()));
    EXPECT_EQ(host.request.resolutionRevision, 0);
    EXPECT_EQ(host.request.bitrate, 4);
    EXPECT_EQ(host.adaptiveBitrate.ceilingMbps, 12);
    EXPECT_EQ(host.request.codec, 0);
}

TEST(StreamPolicy, ResolutionStatusAnswers) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> events;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"another generation", "1920x1080@60|0;gen=7",
         {R"({"type":"stale-resolution-ack","ackGeneration":7,"currentGeneration":8})"},
         std::nullopt},
        {"this generation", "1920x1080@60|0;gen=8",
         {R"({"type":"resolution-changed","width":1920,"height":1080,"refreshRate":60,"status":0})"}, std::nullopt},
        {"no generation", "1920x1080@60|0",
         {R"({"type":"resolution-changed","width":1920,"height":1080,"refreshRate":60,"status":0})"}, std::nullopt},
        {"another mode before the stream shows", "1280x720@30|0;gen=8",
         {R"({"type":"startup-mode-adopted","width":1280,"height":720,"refreshRate":30,"status":0})",
          R"({"type":"resolution-changed","width":1280,"height":720,"refreshRate":30,"status":0})"},
         std::nullopt},
        {"little memory on the host", "1280x720@60|0;resource=low_commit",
         {R"({"type":"resource-mode-fallback","reason":"low_commit","width":1280,"height":720,"refreshRate":60,"persist":false})",
          R"({"type":"resolution-changed","width":1280,"height":720,"refreshRate":60,"status":0})"},
         std::nullopt},
        {"no memory on the host", "1280x720@60|0;resource=low_commit;resource=commit_exhausted", {},
         "host_commit_memory_exhausted"},
        {"a malformed mode", "1920 x1080@60|0", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ZVStreamPolicy policy(settings(ZVResolutionPreference::fixed(1920, 1080)), 1920, 1080, 60, 96, "darwin",
                              int64_t(clock.now()));
        for (int i = 0; i < 6; ++i) policy.requestResolution(1280 + i * 2, 720, int64_t(clock.now()));
        policy.requestResolution(1920, 1080, int64_t(clock.now()));
        ASSERT_EQ(policy.generation, 8);
        takeEvents(policy);
        policy.handleResolutionStatus(c.text, int64_t(clock.now()));
        EXPECT_EQ(takeEvents(policy), c.events);
        EXPECT_EQ(policy.failure, c.failure);
    }
}

TEST(StreamPolicy, HostSessionStatusTakesTheHostsModeAndBitrate) {
    FakeClock clock;
    ZVStreamPolicy policy(settings(ZVResolutionPreference::client(), ZVCodecChoice::hevc, false, 30), 2560, 1440, 60,
                          96, "linux", int64_t(clock.now()));
    takeEvents(policy);
    policy.handleHostSessionStatus(kHostStatus, int64_t(clock.now()));
    EXPECT_EQ(takeEvents(policy),
              std::vector<std::string>{
                  R"({"type":"host-session-status","generation":4,"fps":59.900,"captureMs":1.250,"encodeMs":3.000,"displayBackend":"xvfb","hardwareEncoder":true,"resourceFallback":true,"fallbackReason":"throughput"})"});
    EXPECT_TRUE(policy.linuxStatusValid);
    EXPECT_EQ(policy.currentWidth, 1920);
    EXPECT_EQ(policy.actualRefresh, 60);
    EXPECT_EQ(policy.currentBitrate, 12);
    EXPECT_FALSE(policy.encoderH265);
    EXPECT_TRUE(policy.codecFallback);  // HEVC was chosen, the host stopped encoding it
    EXPECT_TRUE(policy.resourceFallback);
    // An older generation is ignored.
    policy.handleHostSessionStatus(
        "gen=3;backend=xvfb;mode=1280x720@30;dpi=0;h265=0;hardware=0;fallback=0;reason=none;fps=1;capture=1;encode=1;"
        "bitrate=3",
        int64_t(clock.now()));
    EXPECT_TRUE(takeEvents(policy).empty());
    EXPECT_EQ(policy.currentWidth, 1920);
}

TEST(StreamPolicy, HostDisplayListChoosesTheAdaptiveMode) {
    struct Case {
        const char* name;
        std::vector<ZVRemoteDisplay> displays;
        std::string event;
    };
    const Case cases[] = {
        {"no display", {},
         R"({"type":"adaptive-display","headless":true,"width":2560,"height":1440,"refreshRate":60,"dpi":144})"},
        {"only a virtual display", {{0, "Virtual", 1280, 720, 30, true, true}},
         R"({"type":"adaptive-display","headless":true,"width":2560,"height":1440,"refreshRate":60,"dpi":144})"},
        {"a smaller primary display", {{0, "Side", 3840, 2160, 60, false, false}, {1, "Main", 1920, 1080, 50, true, false}},
         R"({"type":"adaptive-display","headless":false,"width":1920,"height":1080,"refreshRate":50,"dpi":144})"},
        {"a larger display keeps the local size", {{0, "Big", 3840, 2160, 120, false, false}},
         R"({"type":"adaptive-display","headless":false,"width":2560,"height":1440,"refreshRate":60,"dpi":144})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ZVStreamPolicy policy(settings(ZVResolutionPreference::client()), 2560, 1440, 60, 144, "darwin",
                              int64_t(clock.now()));
        EXPECT_TRUE(policy.displayQueryPending);
        EXPECT_EQ(policy.request.resolutionRevision, 0);  // the mode waits for the display list
        policy.applyAdaptiveDisplay(c.displays, int64_t(clock.now()));
        EXPECT_EQ(takeEvents(policy), std::vector<std::string>{c.event});
        EXPECT_EQ(policy.request.resolutionRevision, 1);
        // Applied once only.
        policy.applyAdaptiveDisplay(c.displays, int64_t(clock.now()));
        EXPECT_TRUE(takeEvents(policy).empty());
    }
}

TEST(StreamPolicy, OverlayChoices) {
    FakeClock clock;
    ZVStreamPolicy policy(settings(ZVResolutionPreference::fixed(1920, 1080), ZVCodecChoice::hevc), 1920, 1080, 60,
                          96, "darwin", int64_t(clock.now()));
    auto before = policy.request;
    policy.selectRefreshRate(23, int64_t(clock.now()));
    policy.selectRefreshRate(481, int64_t(clock.now()));
    EXPECT_EQ(policy.request, before);
    policy.selectRefreshRate(120, int64_t(clock.now()));
    EXPECT_EQ(policy.request.refreshRate, 120);
    EXPECT_EQ(policy.request.streamRefreshRate, 120);
    EXPECT_EQ(policy.request.generation, before.generation + 1);

    policy.encoderH265 = false;  // the decoder found H.264 meanwhile
    policy.selectCodec(ZVCodecChoice::automatic, int64_t(clock.now()));
    EXPECT_FALSE(policy.encoderH265);
    EXPECT_EQ(policy.request.codec, 2);
    policy.selectCodec(ZVCodecChoice::hevc, int64_t(clock.now()));
    EXPECT_TRUE(policy.encoderH265);

    policy.selectResolution(ZVResolutionPreference::fixed(1280, 720), 1920, 1080, 60, 96, int64_t(clock.now()));
    EXPECT_EQ(policy.request.refreshRate, 60);  // 120 is not offered at 1280 x 720
    EXPECT_EQ(policy.view().resolutionMode, "custom");
    policy.selectResolution(ZVResolutionPreference::host(), 1920, 1080, 60, 96, int64_t(clock.now()));
    EXPECT_EQ(policy.view().resolutionMode, "host");
    policy.selectResolution(ZVResolutionPreference::client(), 1920, 1080, 60, 96, int64_t(clock.now()));
    EXPECT_EQ(policy.view().resolutionMode, "client");
    EXPECT_TRUE(policy.displayQueryPending);
    EXPECT_TRUE(takeEvents(policy).empty());  // nothing was shown yet: no probation
}

TEST(StreamPolicy, GuardRevertsSettingsThatCollapseTheStream) {
    FakeClock clock(10000);
    ZVStreamPolicy policy(settings(ZVResolutionPreference::fixed(1920, 1080), ZVCodecChoice::h264, false, 20, 60),
                          1920, 1080, 60, 96, "darwin", int64_t(clock.now()));
    // Shown with these settings: they are the good ones.
    policy.noteDecodedSize(1920, 1080, int64_t(clock.now()));
    for (int i = 0; i < 80; ++i) {
        clock.advance(16);
        policy.noteFrameArrivals({int64_t(clock.now())}, int64_t(clock.now()));
    }
    ASSERT_TRUE(policy.presented);
    EXPECT_EQ(policy.guardVerdicts, std::vector<ZVStreamGuardVerdict>{ZVStreamGuardVerdict::good});
    policy.guardVerdicts.clear();
    takeEvents(policy);

    // The user asks for 4K at 45 Mbit/s; the stream collapses three seconds in a row.
    ZVStreamSettings bigger = settings(ZVResolutionPreference::fixed(3840, 2160), ZVCodecChoice::h264, false, 45, 60);
    policy.applySettings(bigger, 1920, 1080, 60, 96, int64_t(clock.now()));
    EXPECT_EQ(takeEvents(policy), std::vector<std::string>{R"({"type":"stream-settings-probation"})"});
    EXPECT_EQ(policy.request.width, 3840);
    ZVStreamSample collapsed;
    collapsed.intervalMs = 1000;
    collapsed.fragmentsReceived = 300;
    collapsed.transportAlive = true;
    for (int i = 0; i < 3; ++i) {
        clock.advance(1000);
        collapsed.nowMs = uint32_t(clock.now());
        policy.applyStreamSample(collapsed, int64_t(clock.now()));
    }
    auto events = takeEvents(policy);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              R"({"type":"stream-settings-reverted","from":"3840x2160@60","to":"1920x1080@60","bitrate":20,"bitrateMode":"manual","resolutionRequest":true})");
    EXPECT_EQ(policy.guardVerdicts, std::vector<ZVStreamGuardVerdict>{ZVStreamGuardVerdict::revert});
    EXPECT_EQ(policy.request.width, 1920);
    EXPECT_EQ(policy.request.bitrate, 20);
    EXPECT_FALSE(policy.streamGuard.probation);
}

TEST(StreamPolicy, StreamSampleReportsLossAndTheAutomaticBitrate) {
    FakeClock clock(10000);
    ZVStreamPolicy policy(settings(ZVResolutionPreference::fixed(1920, 1080), ZVCodecChoice::h264, true, 20, 60),
                          1920, 1080, 60, 96, "darwin", int64_t(clock.now()));
    policy.adaptiveBitrate.makeReady(uint32_t(clock.now()));
    policy.adaptiveBitrate.startCapped = true;
    policy.adaptiveBitrate.estimateMbps = 20;
    policy.reviseStreamRequest(true);
    takeEvents(policy);
    int64_t before = policy.request.bitrate;
    ASSERT_EQ(before, 20);
    ZVStreamSample lossy;
    lossy.intervalMs = 1000;
    lossy.fragmentsReceived = 176;
    lossy.fragmentsLost = 24;
    lossy.framesComplete = 20;
    lossy.framesLost = 4;
    lossy.videoBytes = 20 * 1000 * 1000 / 8;
    lossy.rttMs = 30;
    lossy.transportAlive = true;
    std::vector<std::string> events;
    for (int i = 0; i < 6; ++i) {
        clock.advance(1000);
        lossy.nowMs = uint32_t(clock.now());
        policy.applyStreamSample(lossy, int64_t(clock.now()));
        auto more = takeEvents(policy);
        events.insert(events.end(), more.begin(), more.end());
    }
    // Each sample reports the loss; the launch's mode request settles the first three seconds, the
    // first bad sample counted after that cuts, and the loss going on cuts again after a hold.
    EXPECT_EQ(events.front(),
              R"({"type":"stream-path-loss","fragmentsLost":24,"fragments":200,"framesLost":4,"frames":24,"lossEpisode":true,"lossStarved":true,"completeFps":20.0,"rttMs":30})");
    EXPECT_EQ(events[1],
              R"({"type":"adaptive-bitrate-ignored","reason":"mode-change","loss":0.120,"framesLost":4,"frames":24,"rttMs":30})");
    EXPECT_NE(std::find(events.begin(), events.end(),
                        std::string(R"({"type":"adaptive-bitrate","action":"decrease","reason":"heavy-loss","from":)") +
                            std::to_string(before) + R"(,"to":16,"rttMs":30,"loss":0.120,"receivedMbps":20.0})"),
              events.end())
        << ::testing::PrintToString(events);
    // 0.8 of the 20 received, and once that cut had its time, 0.8 x 16.
    EXPECT_EQ(policy.request.bitrate, 13);
    EXPECT_TRUE(policy.request.streamAutomatic);
    EXPECT_TRUE(policy.pathLossStarved);
}
