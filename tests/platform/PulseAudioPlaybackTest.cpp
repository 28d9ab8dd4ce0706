// The controller's sound output against a private PulseAudio server: what the render block gives
// is what the default sink plays, at the sink's pace, and a missing server fails honestly.
#include "platform/PulseAudioPlayback.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "support/PulseAudioServer.h"
#include "support/TestAudio.h"

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;

TEST(PulseAudioPlayback, RenderBlockPlaysOutOfTheDefaultSink) {
    auto server = testing::PulseAudioServer::start({{"room", "Room"}});
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    testing::ScopedPulseServer scoped(server->address());
    auto recorder = testing::PulseAudioRecorder::start(server->address(), "room.monitor");
    ASSERT_TRUE(recorder);

    std::atomic<uint64_t> rendered{0};
    PulseAudioPlayback output;
    output.setRenderBlock([&](float* left, float* right, size_t frames) {
        uint64_t start = rendered.fetch_add(frames);
        for (size_t i = 0; i < frames; ++i) {
            float value = 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(start + i) / 48000.0));
            left[i] = value;
            right[i] = value;
        }
    });
    ASSERT_TRUE(output.start());
    EXPECT_TRUE(output.isRunning());
    // Two seconds of sound at the sink's pace (the server asks for the samples as it plays).
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rendered < 2 * 48000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    output.stop();
    EXPECT_FALSE(output.isRunning());

    auto recorded = recorder->samples();
    double tone = testing::toneLevel(recorded, 440);
    EXPECT_GT(tone, 0.1);
    EXPECT_LT(testing::toneLevel(recorded, 1000), tone / 20);
}

TEST(PulseAudioPlayback, WithoutAServerStartFails) {
    testing::ScopedPulseServer scoped("unix:/nonexistent/corvessa-no-server");
    PulseAudioPlayback output;
    EXPECT_FALSE(output.start());
    EXPECT_FALSE(output.isRunning());
    EXPECT_FALSE(output.start());
}

}  // namespace
}  // namespace corvessa::platform
