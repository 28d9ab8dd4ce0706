// The sink that binds the playout to one output device, over the in-memory device outputs: which
// formats it plays, how it fills the device's buffers, and how it comes and goes.
#include "host/media/ZVCoreAudioMicrophoneSink.h"

#include <cstring>

#include <gtest/gtest.h>

#include "host/media/ZVMicrophoneBridge.h"
#include "platform/OSStatusError.h"

namespace corvessa {
namespace {

using platform::AudioDeviceStreamFormat;
using platform::MemoryAudioDeviceOutputs;

constexpr uint32_t kCable = 7;

std::vector<int16_t> ramp(int16_t start) {
    std::vector<int16_t> block(480);
    for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t(start + int16_t(i * 40));
    return block;
}

std::optional<int32_t> startStatus(ZVCoreAudioMicrophoneSink& sink, uint32_t device) {
    try {
        sink.start(device);
        return std::nullopt;
    } catch (const platform::OSStatusError& error) {
        return error.status();
    }
}

TEST(MicrophoneSink, PlaysOnlyFortyEightKilohertzFloatOrSixteenBitPCM) {
    using namespace platform::AudioFormat;
    struct Case {
        const char* what;
        AudioDeviceStreamFormat format;
        bool plays;
    };
    const Case cases[] = {
        {"float32 stereo", MemoryAudioDeviceOutputs::float32(48000, 2), true},
        {"int16 mono", MemoryAudioDeviceOutputs::signed16(48000, 1), true},
        {"44.1 kHz", MemoryAudioDeviceOutputs::float32(44100, 2), false},
        {"int32", {48000, linearPCM, flagIsSignedInteger | flagIsPacked, 8, 2, 32}, false},
        {"not packed", {48000, linearPCM, flagIsFloat, 8, 2, 32}, false},
        {"big-endian int16", {48000, linearPCM, flagIsSignedInteger | flagIsPacked | flagIsBigEndian, 4, 2, 16}, false},
        {"not PCM", {48000, 0, 0, 4, 2, 16}, false},
        {"no bytes per frame", {48000, linearPCM, flagIsFloat | flagIsPacked, 0, 2, 32}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outputs = std::make_shared<MemoryAudioDeviceOutputs>();
        outputs->setFormat(kCable, c.format);
        ZVCoreAudioMicrophoneSink sink(outputs);
        auto status = startStatus(sink, kCable);
        EXPECT_EQ(status, c.plays ? std::nullopt : std::optional<int32_t>(0));
        EXPECT_EQ(outputs->running(kCable), c.plays);
        EXPECT_EQ(sink.push(ramp(0)), c.plays);
        EXPECT_EQ(sink.playoutStats().has_value(), c.plays);
    }
}

TEST(MicrophoneSink, RefusedDevicesLeaveItUnbound) {
    struct Case {
        const char* what;
        uint32_t device;
        int32_t createStatus;
        int32_t startStatus;
        int32_t expected;
    };
    const Case cases[] = {
        {"no such device", 99, 0, 0, -1},
        {"the procedure is refused", kCable, 42, 0, 42},
        {"the device does not start", kCable, 0, 17, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outputs = std::make_shared<MemoryAudioDeviceOutputs>();
        outputs->setFormat(kCable, MemoryAudioDeviceOutputs::float32(48000, 2));
        outputs->setCreateStatus(c.createStatus);
        outputs->setStartStatus(c.startStatus);
        ZVCoreAudioMicrophoneSink sink(outputs);
        auto status = startStatus(sink, c.device);
        ASSERT_TRUE(status);
        if (c.expected == -1) {
            EXPECT_NE(*status, 0);
        } else {
            EXPECT_EQ(*status, c.expected);
        }
        EXPECT_FALSE(sink.push(ramp(0)));
        EXPECT_FALSE(sink.playoutStats());
        EXPECT_EQ(outputs->procedures(), 0);  // nothing left registered with the device
    }
}

TEST(MicrophoneSink, FillsEveryChannelOfTheDevicesBuffers) {
    struct Case {
        const char* what;
        AudioDeviceStreamFormat format;
    };
    const Case cases[] = {{"float32 stereo", MemoryAudioDeviceOutputs::float32(48000, 2)},
                          {"int16 mono", MemoryAudioDeviceOutputs::signed16(48000, 1)},
                          {"int16 six channels", MemoryAudioDeviceOutputs::signed16(48000, 6)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto outputs = std::make_shared<MemoryAudioDeviceOutputs>();
        outputs->setFormat(kCable, c.format);
        ZVCoreAudioMicrophoneSink sink(outputs);
        sink.start(kCable);
        std::vector<int16_t> played;
        for (int16_t start : {0, -9000, 12000, 300}) {
            auto block = ramp(start);
            played.insert(played.end(), block.begin(), block.end());
            ASSERT_TRUE(sink.push(block));
        }
        // Exactly the target is queued: the first pull plays the blocks as they came.
        auto bytes = outputs->render(kCable, 1920);
        ASSERT_EQ(bytes.size(), 1920u * c.format.bytesPerFrame);
        const uint32_t channels = c.format.channelsPerFrame;
        for (size_t frame = 0; frame < 1920; ++frame) {
            for (uint32_t channel = 0; channel < channels; ++channel) {
                size_t index = frame * channels + channel;
                if (c.format.bitsPerChannel == 32) {
                    float value;
                    std::memcpy(&value, bytes.data() + 4 * index, 4);
                    ASSERT_EQ(value, float(played[frame]) / 32768.0f) << frame;
                } else {
                    int16_t value;
                    std::memcpy(&value, bytes.data() + 2 * index, 2);
                    ASSERT_EQ(value, played[frame]) << frame;
                }
            }
        }
        auto stats = sink.playoutStats();
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->queuedSamples, 0u);
        EXPECT_EQ(stats->targetSamples, 1920u);
        // The next pull finds nothing: silence and one underrun.
        auto silence = outputs->render(kCable, 256);
        EXPECT_EQ(silence, std::vector<uint8_t>(silence.size(), 0));
        EXPECT_EQ(sink.playoutStats()->underruns, 1u);
    }
}

TEST(MicrophoneSink, ASmallerLaterBufferIsNeverWrittenPastItsEnd) {
    auto outputs = std::make_shared<MemoryAudioDeviceOutputs>();
    outputs->setFormat(kCable, MemoryAudioDeviceOutputs::float32(48000, 2));
    ZVCoreAudioMicrophoneSink sink(outputs);
    sink.start(kCable);
    for (int16_t start : {100, 200, 300, 400}) sink.push(ramp(start));
    // The first buffer asks for 1024 stereo frames; the second holds 256 mono frames only.
    std::vector<platform::AudioDeviceBuffer> layout = {{nullptr, 1024 * 8, 2}, {nullptr, 256 * 4, 1}, {nullptr, 0, 2}};
    auto buffers = outputs->render(kCable, layout);
    ASSERT_EQ(buffers.size(), 3u);
    for (size_t frame = 0; frame < 256; ++frame) {
        float left, mono;
        std::memcpy(&left, buffers[0].data() + 8 * frame, 4);
        std::memcpy(&mono, buffers[1].data() + 4 * frame, 4);
        ASSERT_EQ(mono, left) << frame;
    }
}

TEST(MicrophoneSink, StopUnbindsAndForgetsTheQueue) {
    auto outputs = std::make_shared<MemoryAudioDeviceOutputs>();
    outputs->setFormat(kCable, MemoryAudioDeviceOutputs::signed16(48000, 2));
    outputs->setFormat(kCable + 1, MemoryAudioDeviceOutputs::signed16(48000, 2));
    ZVCoreAudioMicrophoneSink sink(outputs);
    EXPECT_FALSE(sink.push(ramp(0)));  // not bound yet
    sink.start(kCable);
    for (int i = 0; i < 3; ++i) sink.push(ramp(0));
    EXPECT_EQ(sink.playoutStats()->queuedSamples, 1440u);
    // A second start moves to the new device with a fresh queue.
    sink.start(kCable + 1);
    EXPECT_FALSE(outputs->running(kCable));
    EXPECT_TRUE(outputs->running(kCable + 1));
    EXPECT_EQ(sink.playoutStats()->queuedSamples, 0u);
    sink.stop();
    EXPECT_EQ(outputs->procedures(), 0);
    EXPECT_TRUE(outputs->render(kCable + 1, 480).empty());
    EXPECT_FALSE(sink.push(ramp(0)));
    sink.stop();  // a second stop is harmless
}

TEST(MicrophoneBridge, RecognisesTheCableWhateverTheCase) {
    struct Case {
        std::string uid;
        std::string name;
        bool cable;
    };
    const Case cases[] = {
        {"VB-AUDIO-output", "CABLE thing", true},  // vb-audio in capitals and cable
        {"x", "Some VB-Cable", true},
        {"x", "vb cable", true},
        {"VBAudioVACDevice", "Cable", true},
        {"vbaudio", "Speakers", false},
        {"alsa_output.pci", "CABLE Output", false},
        {"x", "CABLE INPUT", false},  // only the output list takes this name, below
    };
    for (const auto& c : cases) EXPECT_EQ(isVirtualCableDevice(c.uid, c.name), c.cable) << c.uid << " " << c.name;
    std::vector<ZVVirtualMicrophoneDevice> outputs = {{1, "alsa_output.pci", "CABLE Output"}, {2, "x", "CABLE INPUT"},
                                                      {3, "vb-cable", "VB"}};
    auto found = findVirtualCableDevice(outputs);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 2u);
    EXPECT_FALSE(findVirtualCableDevice({{1, "alsa_output.pci", "CABLE Output"}}));
}

}  // namespace
}  // namespace corvessa
