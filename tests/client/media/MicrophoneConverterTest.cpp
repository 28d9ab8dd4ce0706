// Whatever the capture device delivers becomes 48 kHz mono 16-bit blocks of 480 samples.
#include "client/media/ZVMicrophonePCMConverter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvessa {
namespace {

ZVMicrophoneSampleChunk chunk(int64_t rate, int64_t channels, size_t frames, float value = 0.25f) {
    return {std::vector<float>(frames * size_t(channels), value), rate, channels};
}

TEST(MicrophoneConverter, RatesAndChannelsToBlocks) {
    struct Case {
        const char* what;
        std::vector<ZVMicrophoneSampleChunk> chunks;
        size_t blocks;
        size_t pending;
    };
    const Case cases[] = {
        {"48 kHz mono, exact", {chunk(48000, 1, 480)}, 1, 0},
        {"48 kHz mono, carried over", {chunk(48000, 1, 300), chunk(48000, 1, 300)}, 1, 120},
        {"44.1 kHz stereo: 882 frames give 960 samples", {chunk(44100, 2, 882)}, 2, 0},
        {"96 kHz: every second frame", {chunk(96000, 1, 960)}, 1, 0},
        {"odd samples for two channels", {chunk(48000, 1, 301), {std::vector<float>(3, 0.1f), 48000, 2}}, 0, 301},
        {"rate 0", {chunk(0, 1, 480)}, 0, 0},
        {"rate above 384000", {chunk(384001, 1, 480)}, 0, 0},
        {"33 channels", {chunk(48000, 33, 480)}, 0, 0},
        {"a new rate throws the pending samples away", {chunk(48000, 1, 400), chunk(44100, 1, 441)}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZVMicrophonePCMConverter converter;
        size_t blocks = 0;
        for (const auto& one : c.chunks) {
            for (const auto& block : converter.convert(one)) {
                EXPECT_EQ(block.size(), 480u);
                ++blocks;
            }
        }
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(converter.pendingSamples(), c.pending);
    }
}

TEST(MicrophoneConverter, SampleValuesAndChannelMean) {
    const std::pair<float, int16_t> cases[] = {
        {1.0f, 32767},   {-1.0f, -32768}, {0.5f, 16384},          {2.0f, 32767},
        {-3.0f, -32768}, {0.0f, 0},       {0.99999f, 32767},      {-0.5f / 32768.0f, -1},  // halves away from zero
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (auto [value, expected] : cases) EXPECT_EQ(ZVMicrophonePCMConverter::toPCM16(value), expected) << value;

    // Left and right are averaged; a hold repeats a sample where 44.1 kHz needs two.
    ZVMicrophonePCMConverter converter;
    ZVMicrophoneSampleChunk stereo{{}, 44100, 2};
    for (int frame = 0; frame < 441; ++frame) {
        stereo.samples.push_back(float(frame) / 1000.0f);
        stereo.samples.push_back(0.0f);
    }
    auto blocks = converter.convert(stereo);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0][0], 0);
    EXPECT_EQ(blocks[0][479], ZVMicrophonePCMConverter::toPCM16(440.0f / 2000.0f));
    int repeats = 0;
    for (size_t i = 1; i < 480; ++i) repeats += blocks[0][i] == blocks[0][i - 1] ? 1 : 0;
    EXPECT_EQ(repeats, 39);
}

}  // namespace
}  // namespace corvessa
