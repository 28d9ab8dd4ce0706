// The controller's microphone backend against a private PulseAudio server: a source that plays a
// tone is recorded as 48 kHz mono chunks carrying that tone; a missing source fails honestly.
#include "client/media/ZVAudioQueueMicrophoneBackend.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "client/media/ZVMicrophoneCapture.h"
#include "platform/OSStatusError.h"
#include "support/PulseAudioServer.h"
#include "support/TestAudio.h"

namespace corvessa {
namespace {

using testing::PulseAudioServer;

TEST(AudioQueueMicrophoneBackend, RecordsTheChosenSourceAsMonoBlocks) {
    auto server = PulseAudioServer::start({{"speakers", "Speakers", 48000}},
                                          {PulseAudioServer::toneSourceModule("tone", 440)});
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    testing::ScopedPulseServer scoped(server->address());

    std::mutex lock;
    std::condition_variable changed;
    std::vector<int16_t> samples;
    bool wrongFormat = false;
    auto capture = ZVMicrophoneCapture::create(ZVMicrophoneDeviceCatalog::load(),
                                               std::make_shared<ZVAudioQueueMicrophoneBackend>());
    ASSERT_EQ(capture->catalog().displayNames().size(), 1u);  // the tone; the monitor is no input
    capture->onBlock = [&](const ZVMicrophoneBlock& block) {
        std::lock_guard<std::mutex> guard(lock);
        wrongFormat = wrongFormat || block.size() != 480;
        samples.insert(samples.end(), block.begin(), block.end());
        changed.notify_all();
    };
    std::vector<ZVMicrophoneCaptureState> states;
    capture->onState = [&](ZVMicrophoneCaptureState state) { states.push_back(state); };
    capture->start(2);
    ASSERT_EQ(states, std::vector<ZVMicrophoneCaptureState>{ZVMicrophoneCaptureState::capturing});
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return samples.size() >= 48000; }));
    }
    capture->stop(false);
    std::vector<int16_t> recorded;
    {
        std::lock_guard<std::mutex> guard(lock);
        recorded = samples;
    }
    EXPECT_FALSE(wrongFormat);
    double tone = testing::toneLevel(testing::asStereo(recorded), 440);
    EXPECT_GT(tone, 0.05);
    EXPECT_LT(testing::toneLevel(testing::asStereo(recorded), 880), tone / 20);
}

TEST(AudioQueueMicrophoneBackend, AMissingSourceFailsWithItsStatus) {
    auto server = PulseAudioServer::start({{"speakers", "Speakers"}});
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    testing::ScopedPulseServer scoped(server->address());
    ZVAudioQueueMicrophoneBackend backend;
    try {
        backend.start("gone", [](const ZVMicrophoneSampleChunk&) {});
        FAIL() << "started on a missing source";
    } catch (const platform::OSStatusError& error) {
        EXPECT_NE(error.status(), 0);
    }
    backend.stop();
}

}  // namespace
}  // namespace corvessa
