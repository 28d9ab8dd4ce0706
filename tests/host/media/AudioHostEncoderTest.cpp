// System audio to Opus packets: PCM formats, 10 ms framing, the packet format and sequence,
// and the once-only reports.
#include <gtest/gtest.h>

#include <opus.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/EventLine.h"
#include "common/LittleEndian.h"
#include "host/media/ZVAudioHostEncoder.h"
#include "host/media/ZVMediaSender.h"

using namespace corvessa;
using nlohmann::json;
namespace AudioFormat = platform::AudioFormat;

namespace {

struct Capture {
    std::mutex lock;
    std::vector<json> events;
    std::vector<ZVBytes> packets;
    bool failSends = false;
    std::shared_ptr<ZVMediaSender> sender;
    Capture() {
        setStandardOutputSinkForTesting([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(lock);
            std::string line(text);
            if (line.rfind("ZV_EVENT ", 0) == 0) events.push_back(json::parse(line.substr(9)));
        });
        sender = std::make_shared<ZVMediaSender>(
            [this](uint8_t type, ZVByteView payload) {
                if (failSends) throw std::runtime_error("no link");
                EXPECT_EQ(type, 33);
                packets.emplace_back(payload.begin(), payload.end());
            },
            32);
    }
    ~Capture() { setStandardOutputSinkForTesting(nullptr); }
    size_t named(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto& e : events) n += e.value("event", "") == name || e.value("error", "") == name;
        return n;
    }
};

platform::SampleBuffer floatBuffer(double rate, uint32_t channels, const std::vector<float>& interleaved) {
    platform::SampleBuffer sample;
    sample.audioFormat = platform::AudioStreamDescription{rate, AudioFormat::linearPCM, AudioFormat::flagIsFloat, 32, channels};
    std::vector<uint8_t> bytes(interleaved.size() * 4);
    std::memcpy(bytes.data(), interleaved.data(), bytes.size());
    sample.audioBuffers.push_back(bytes);
    sample.sampleCount = int64_t(interleaved.size() / channels);
    return sample;
}

// The PCM an Opus packet carries, decoded.
std::vector<int16_t> decode(const ZVBytes& packet) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    std::vector<int16_t> pcm(960);
    EXPECT_EQ(opus_decode(decoder, packet.data() + 8, int(loadLE16(packet.data() + 6)), pcm.data(), 480, 0), 480);
    opus_decoder_destroy(decoder);
    return pcm;
}

}  // namespace

TEST(AudioHostEncoder, FramesPacketsAndSequence) {
    Capture capture;
    auto sequence = std::make_shared<ZVHostAudioSequence>();
    ZVAudioHostEncoder encoder(capture.sender, sequence);
    ASSERT_TRUE(encoder.hasEncoder());
    // 1000 stereo frames: two packets, 40 frames left for the next buffer.
    std::vector<float> stereo(2000, 0.1f);
    encoder.handleSampleBuffer(floatBuffer(48000, 2, stereo));
    EXPECT_EQ(capture.packets.size(), 2u);
    EXPECT_EQ(encoder.pendingSamples(), 80u);
    encoder.handleSampleBuffer(floatBuffer(48000, 2, std::vector<float>(880, 0.1f)));
    ASSERT_EQ(capture.packets.size(), 3u);
    for (size_t i = 0; i < capture.packets.size(); ++i) {
        const auto& packet = capture.packets[i];
        EXPECT_EQ(loadLE32(packet.data()), i + 1);
        EXPECT_EQ(loadLE16(packet.data() + 4), 480);
        EXPECT_EQ(packet.size(), 8u + loadLE16(packet.data() + 6));
    }
    EXPECT_EQ(capture.named("audio-send-first"), 1u);
    auto health = encoder.health().snapshot();
    EXPECT_EQ(health.counters[ZVAudioStreamBoundary::capture], 2u);
    EXPECT_EQ(health.counters[ZVAudioStreamBoundary::encode], 3u);
    EXPECT_EQ(health.counters[ZVAudioStreamBoundary::send], 3u);
    // A capture stop drops the pending PCM and starts a new health generation; numbering goes on
    // across encoders sharing the sequence.
    encoder.handleSampleBuffer(floatBuffer(48000, 2, std::vector<float>(100, 0.1f)));
    encoder.resetForCaptureStop();
    EXPECT_EQ(encoder.pendingSamples(), 0u);
    EXPECT_EQ(encoder.health().snapshot().generation, 2u);
    ZVAudioHostEncoder next(capture.sender, sequence);
    next.handleSampleBuffer(floatBuffer(48000, 2, std::vector<float>(960, 0.f)));
    EXPECT_EQ(loadLE32(capture.packets.back().data()), 4u);
}

TEST(AudioHostEncoder, SampleFormats) {
    Capture capture;
    ZVAudioHostEncoder encoder(capture.sender, std::make_shared<ZVHostAudioSequence>());
    // Mono is played on both sides: a mono tone decodes with equal channels.
    std::vector<float> mono(480);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
    encoder.handleSampleBuffer(floatBuffer(48000, 1, mono));
    ASSERT_EQ(capture.packets.size(), 1u);
    auto pcm = decode(capture.packets[0]);
    int loud = 0;
    for (size_t i = 0; i < 480; ++i) {
        EXPECT_NEAR(pcm[2 * i], pcm[2 * i + 1], 64);
        loud += std::abs(pcm[2 * i]) > 4000;
    }
    EXPECT_GT(loud, 100);
    // Signed 16-bit, non-interleaved buffers; channels past the second are ignored.
    platform::SampleBuffer planar;
    planar.audioFormat = platform::AudioStreamDescription{
        48000, AudioFormat::linearPCM, AudioFormat::flagIsSignedInteger | AudioFormat::flagIsNonInterleaved, 16, 3};
    for (int channel = 0; channel < 3; ++channel) planar.audioBuffers.emplace_back(480 * 2, uint8_t(channel));
    planar.sampleCount = 480;
    encoder.handleSampleBuffer(planar);
    EXPECT_EQ(capture.packets.size(), 2u);
    EXPECT_EQ(capture.named("audio_format_unsupported"), 0u);
    // Float conversion: clamped at the ends, scaled by 32768 in between.
    struct Case {
        float in;
        int16_t out;
    };
    for (const auto& c : {Case{1.5f, 32767}, Case{1.0f, 32767}, Case{-1.0f, -32768}, Case{0.25f, 8192},
                          Case{-2.0f, -32768}, Case{0.99999f, 32767}, Case{-0.5f, -16384}}) {
        EXPECT_EQ(pcm16FromFloat(c.in), c.out) << c.in;
    }
}

TEST(AudioHostEncoder, RefusedBuffersAndFailuresAreReportedOnce) {
    Capture capture;
    ZVAudioHostEncoder encoder(capture.sender, std::make_shared<ZVHostAudioSequence>());
    encoder.handleSampleBuffer(floatBuffer(44100, 2, std::vector<float>(960, 0.f)));
    encoder.handleSampleBuffer(floatBuffer(44100, 2, std::vector<float>(960, 0.f)));
    platform::SampleBuffer eightBit = floatBuffer(48000, 2, std::vector<float>(960, 0.f));
    eightBit.audioFormat->formatFlags = AudioFormat::flagIsSignedInteger;
    eightBit.audioFormat->bitsPerChannel = 8;
    encoder.handleSampleBuffer(eightBit);
    EXPECT_EQ(capture.named("audio_format_unsupported"), 1u);
    EXPECT_TRUE(capture.packets.empty());
    // A failed send is reported once and nothing stops.
    capture.failSends = true;
    for (int i = 0; i < 3; ++i) encoder.handleSampleBuffer(floatBuffer(48000, 2, std::vector<float>(960, 0.f)));
    EXPECT_EQ(capture.named("audio_send_failed"), 1u);
    EXPECT_EQ(encoder.health().snapshot().counters[ZVAudioStreamBoundary::encode], 3u);
    EXPECT_EQ(encoder.health().snapshot().counters.count(ZVAudioStreamBoundary::send), 0u);
}

TEST(AudioHostEncoder, PacketBounds) {
    uint8_t opus[70000] = {};
    EXPECT_FALSE(buildAudioPacket(1, 0, ZVByteView(opus, 10)));
    EXPECT_FALSE(buildAudioPacket(1, 65536, ZVByteView(opus, 10)));
    EXPECT_FALSE(buildAudioPacket(1, 480, ZVByteView(opus, 0)));
    EXPECT_FALSE(buildAudioPacket(1, 480, ZVByteView(opus, 65536)));
    auto packet = buildAudioPacket(0xABCDEF01, 480, ZVByteView(opus, 65535));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), 65535u + 8);
    EXPECT_EQ(loadLE32(packet->data()), 0xABCDEF01u);
}
