#include "client/app/ZVPumpHelpers.h"

#include <cmath>

#include <gtest/gtest.h>

namespace corvessa {
namespace {

TEST(ZVPumpHelpersTest, PingWindowMatchesOnlyTheLatestPing) {
    ZVPingTimingWindow window;
    window.record(0, 5);  // ignored
    EXPECT_EQ(window.size(), 0u);
    window.record(100, 1000);
    window.record(200, 3000);
    EXPECT_FALSE(window.match(100, 50000));  // the second-to-last ping gives no round trip
    EXPECT_EQ(window.size(), 1u);
    EXPECT_EQ(window.match(200, 10000), 7000u);
    EXPECT_FALSE(window.match(200, 10000));  // consumed
    window.record(300, 9000);
    EXPECT_EQ(window.match(300, 10), 0u);  // never negative
    EXPECT_FALSE(window.match(0, 10));
    for (uint64_t v = 1; v <= 10; ++v) window.record(v, 0);
    EXPECT_EQ(window.size(), ZVPingTimingWindow::capacity);
    EXPECT_FALSE(window.match(1, 10));  // pushed out
    EXPECT_EQ(window.latestCounter(), 10u);
}

TEST(ZVPumpHelpersTest, EncodeMillisecondsText) {
    EXPECT_EQ(formatEncodeMilliseconds(std::nullopt), "null");
    EXPECT_EQ(formatEncodeMilliseconds(-0.5), "null");
    EXPECT_EQ(formatEncodeMilliseconds(std::nan("")), "null");
    EXPECT_EQ(formatEncodeMilliseconds(INFINITY), "null");
    EXPECT_EQ(formatEncodeMilliseconds(12.5), "12.500");
    EXPECT_EQ(formatEncodeMilliseconds(0.0), "0.000");
}

TEST(ZVPumpHelpersTest, MetricsEventInFormatOrder) {
    ZVMetricsSample m;
    m.fps = 29.5;
    m.encodeMs = 4.25;
    m.decoder.decodeLatencyMs = 1.5;
    m.decoder.hardwareAccelerated = true;
    m.decoder.decodedFrames = 30;
    m.decoder.presentedFrames = 29;
    m.decoder.damagedFrames = 3;
    m.decoder.withheldFrames = 4;
    m.video.framesLost = 5;
    m.video.framesRecovered = 6;
    m.video.parityBytes = 7000;
    m.networkMs = 12;
    m.hevc = false;
    m.remote.encoder = "x264 \"fast\"";
    m.remote.remoteMediaBackend = "screencapture";
    m.width = 1280;
    m.height = 720;
    m.refreshRate = 60;
    EXPECT_EQ(metricsEventJSON(m),
              R"({"type":"metrics","fps":29.500,"encodeMs":4.250,"decodeMs":1.500,"networkMs":12.000,"codec":"h264",)"
              R"("decoder":"hardware","encoder":"x264 \"fast\"","hardwareEncoder":false,"hardwareEncoderKnown":false,)"
              R"("remoteOutputWidth":0,"remoteOutputHeight":0,"remoteOutputRate":0,"remoteMediaBackend":"screencapture",)"
              R"("width":1280,"height":720,"refreshRate":60,"decodedFrames":30,"presentedFrames":29,"decodeFailures":0,"damagedFrames":3,)"
              R"("withheldFrames":4,"lostFrames":5,"recoveredFrames":6,"parityBytes":7000,)"
              R"("displayFailures":0,"compatibilityRenderer":false,"resourceFallback":false,"fallbackReason":"none"})");
    m.decoder.frameWidth = 1920;
    m.decoder.frameHeight = 1080;
    m.encodeMs.reset();
    m.resourceFallback = true;
    std::string json = metricsEventJSON(m);
    EXPECT_NE(json.find(R"("encodeMs":null)"), std::string::npos);
    EXPECT_NE(json.find(R"("width":1920,"height":1080)"), std::string::npos);
    EXPECT_NE(json.find(R"("fallbackReason":"throughput"})"), std::string::npos);
}

TEST(ZVPumpHelpersTest, StreamSamplerUsesOnlyForwardDeltas) {
    ZVStreamSampler sampler;
    ZVMediaReceiverCounters c{1000, 10, 1, 2, 0};
    EXPECT_FALSE(sampler.take(c, 1000, 0, 20, true));  // first sample only records
    ZVMediaReceiverCounters d{3000, 30, 2, 5, 1};
    auto sample = sampler.take(d, 2000, 30, 20, true);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->intervalMs, 1000u);
    EXPECT_EQ(sample->fragmentsReceived, 20u);
    EXPECT_EQ(sample->fragmentsLost, 1u);
    EXPECT_EQ(sample->framesComplete, 3u);
    EXPECT_EQ(sample->framesLost, 1u);
    EXPECT_EQ(sample->videoBytes, 2000u);
    // A new receiver after a reconnect: counters went back, the baseline restarts.
    EXPECT_FALSE(sampler.take(ZVMediaReceiverCounters{10, 1, 0, 0, 0}, 3000, 0, 0, true));
    EXPECT_TRUE(sampler.take(ZVMediaReceiverCounters{20, 2, 0, 1, 0}, 4000, 0, 0, true));
    // No fragments at all: not used.
    ZVStreamSampler empty;
    empty.take({}, 0, 0, 0, true);
    EXPECT_FALSE(empty.take({}, 1000, 0, 0, true));
}

}  // namespace
}  // namespace corvessa
