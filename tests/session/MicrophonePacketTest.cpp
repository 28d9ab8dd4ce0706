// The microphone block on the wire: the numbered packet and the Base64 text form.
#include "session/ZVMicrophonePacket.h"

#include <gtest/gtest.h>

#include "platform/Base64.h"

namespace corvessa {
namespace {

ZVMicrophoneBlock ramp() {
    ZVMicrophoneBlock block(480);
    for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t(int(i) * 137 - 32768);
    return block;
}

TEST(MicrophonePacket, LayoutAndRefusals) {
    auto block = ramp();
    block[1] = -2;
    auto packet = buildMicrophonePacket(1, block);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 966u);
    EXPECT_EQ(ZVBytes(packet->begin(), packet->begin() + 6), (ZVBytes{0x01, 0x00, 0x00, 0x00, 0xE0, 0x01}));
    EXPECT_EQ((*packet)[8], 0xFE);
    EXPECT_EQ((*packet)[9], 0xFF);
    auto decoded = decodeMicrophonePacket(*packet);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sequence, 1u);
    EXPECT_EQ(decoded->samples, block);

    EXPECT_FALSE(buildMicrophonePacket(0, block));
    EXPECT_FALSE(buildMicrophonePacket(7, ZVMicrophoneBlock(479)));
    EXPECT_FALSE(buildMicrophonePacket(7, ZVMicrophoneBlock(481)));

    struct Case {
        const char* what;
        std::function<void(ZVBytes&)> change;
    };
    const Case refused[] = {
        {"one byte short", [](ZVBytes& p) { p.pop_back(); }},
        {"one byte over", [](ZVBytes& p) { p.push_back(0); }},
        {"sequence 0", [](ZVBytes& p) { p[0] = 0; }},
        {"count 479", [](ZVBytes& p) { p[4] = 0xDF; }},
        {"count 0", [](ZVBytes& p) { p[4] = 0; p[5] = 0; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        ZVBytes changed = *packet;
        c.change(changed);
        EXPECT_FALSE(decodeMicrophonePacket(changed));
    }
}

TEST(MicrophonePacket, SequenceRunsFromOneAndNeverGivesZero) {
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 2}, {41, 42}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}, {0, 1}};
    for (auto [sequence, next] : cases) EXPECT_EQ(nextMicrophoneSequence(sequence), next) << sequence;
}

TEST(MicrophoneTextBlock, ExactlyOneBlockOfStrictBase64) {
    auto block = ramp();
    ZVBytes bytes;
    for (int16_t sample : block) {
        bytes.push_back(uint8_t(uint16_t(sample)));
        bytes.push_back(uint8_t(uint16_t(sample) >> 8));
    }
    std::string text = platform::base64Encode(bytes);
    ASSERT_EQ(text.size(), 1280u);
    EXPECT_EQ(decodeMicrophoneTextBlock(text), std::optional<ZVMicrophoneBlock>(block));

    std::string short958 = platform::base64Encode(ZVByteView(bytes.data(), 958));
    struct Case {
        const char* what;
        std::string text;
    };
    const Case refused[] = {
        {"958 bytes", short958},
        {"1284 characters", text + "AAAA"},
        {"a line break", text.substr(0, 640) + "\n" + text.substr(640)},
        {"a character outside the alphabet", std::string("*").append(text, 1)},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decodeMicrophoneTextBlock(c.text));
    }
}

}  // namespace
}  // namespace corvessa
