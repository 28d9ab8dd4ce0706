// Output I/O on one named device of a private PulseAudio server: the device's own format as the
// server reports it, and a render procedure whose samples play out of that device alone.
#include "platform/AudioDeviceOutput.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "platform/AudioDevices.h"
#include "platform/Base64.h"
#include "support/PulseAudioServer.h"
#include "support/TestAudio.h"

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;
using testing::PulseAudioServer;

uint32_t sinkIndex(const std::string& uid) {
    auto list = listAudioDevices();
    if (!list) return UINT32_MAX;
    for (const auto& device : list->devices) {
        if (device.isSink() && device.uid == uid) return device.index;
    }
    return UINT32_MAX;
}

TEST(AudioDeviceOutputs, SinkFormatsAsTheServerReportsThem) {
    auto server = PulseAudioServer::start({{"float48", "F", 48000, "float32le"},
                                           {"int44", "I", 44100, "s16le"},
                                           {"int32", "W", 48000, "s32le"},
                                           {"alaw", "A", 8000, "alaw"}});
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    testing::ScopedPulseServer scoped(server->address());
    using namespace AudioFormat;
    struct Case {
        std::string sink;
        AudioDeviceStreamFormat expected;
    };
    const Case cases[] = {
        {"float48", {48000, linearPCM, flagIsFloat | flagIsPacked, 8, 2, 32}},
        {"int44", {44100, linearPCM, flagIsSignedInteger | flagIsPacked, 4, 2, 16}},
        {"int32", {48000, linearPCM, flagIsSignedInteger | flagIsPacked, 8, 2, 32}},
        {"alaw", {8000, 0, 0, 0, 2, 0}},
    };
    auto outputs = AudioDeviceOutputs::system();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        int32_t status = -1;
        auto format = outputs->outputStreamFormat(sinkIndex(c.sink), status);
        ASSERT_TRUE(format);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(format->sampleRate, c.expected.sampleRate);
        EXPECT_EQ(format->formatID, c.expected.formatID);
        EXPECT_EQ(format->formatFlags, c.expected.formatFlags);
        EXPECT_EQ(format->bytesPerFrame, c.expected.bytesPerFrame);
        EXPECT_EQ(format->channelsPerFrame, c.expected.channelsPerFrame);
        EXPECT_EQ(format->bitsPerChannel, c.expected.bitsPerChannel);
    }
    int32_t status = 0;
    EXPECT_FALSE(outputs->outputStreamFormat(9999, status));
    EXPECT_NE(status, 0);
    EXPECT_EQ(outputs->createIOProc(9999, [](AudioDeviceBuffer*, size_t) {}, status), nullptr);
    EXPECT_NE(status, 0);
}

TEST(AudioDeviceOutputs, RenderProcedurePlaysIntoItsOwnDeviceOnly) {
    // "speakers" comes first and is the default sink: nothing may play there.
    auto server = PulseAudioServer::start({{"speakers", "Speakers", 48000, "float32le"}, PulseAudioServer::cableSink()});
    if (!server) GTEST_SKIP() << "PulseAudio is not available";
    testing::ScopedPulseServer scoped(server->address());
    std::string cableMonitor(PulseAudioServer::kCableSink);
    cableMonitor += ".monitor";
    auto cable = testing::PulseAudioRecorder::start(server->address(), cableMonitor);
    auto speakers = testing::PulseAudioRecorder::start(server->address(), "speakers.monitor");
    ASSERT_TRUE(cable && speakers);

    std::atomic<uint64_t> rendered{0};
    std::atomic<bool> wrongLayout{false};
    int32_t status = -1;
    auto procedure = AudioDeviceOutputs::system()->createIOProc(
        sinkIndex(PulseAudioServer::kCableSink),
        [&](AudioDeviceBuffer* buffers, size_t count) {
            if (count != 1 || buffers[0].channels != 2 || buffers[0].byteSize % 8 != 0) wrongLayout = true;
            auto* out = static_cast<float*>(buffers[0].data);
            size_t frames = buffers[0].byteSize / 8;
            uint64_t start = rendered.fetch_add(frames);
            for (size_t i = 0; i < frames; ++i) {
                float value = 0.5f * float(std::sin(2 * std::numbers::pi * 660.0 * double(start + i) / 48000.0));
                out[2 * i] = value;
                out[2 * i + 1] = value;
            }
        },
        status);
    ASSERT_NE(procedure, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rendered, 0u);  // created stopped
    ASSERT_EQ(procedure->start(), 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rendered < 48000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    procedure->stop();
    uint64_t afterStop = rendered;
    EXPECT_FALSE(wrongLayout);

    auto recorded = cable->samples();
    double tone = testing::toneLevel(recorded, 660);
    EXPECT_GT(tone, 0.1);
    EXPECT_LT(testing::toneLevel(recorded, 440), tone / 20);
    EXPECT_LT(testing::toneLevel(speakers->samples(), 660), 0.001);
    procedure.reset();
    EXPECT_EQ(rendered, afterStop);
}

TEST(Base64, StrictStandardForm) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"TWFu\n", std::nullopt},
        {" TWFu", std::nullopt},
        {"TW=u", std::nullopt},
        {"T===", std::nullopt},
        {"TWF", std::nullopt},
        {"TW-_", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = base64Decode(c.text);
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (!c.bytes) continue;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes);
        EXPECT_EQ(base64Encode(std::span(reinterpret_cast<const uint8_t*>(c.bytes->data()), c.bytes->size())), c.text);
    }
}

}  // namespace
}  // namespace corvessa::platform
