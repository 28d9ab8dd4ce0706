#include "session/ZVMicrophonePacket.h"

#include "common/LittleEndian.h"
#include "platform/Base64.h"

namespace corvessa {

std::optional<ZVBytes> buildMicrophonePacket(uint32_t sequence, const ZVMicrophoneBlock& block) {
    if (sequence == 0 || block.size() != kMicrophoneBlockSamples) return std::nullopt;
    ZVBytes packet;
    packet.reserve(kMicrophonePacketBytes);
    appendLE32(packet, sequence);
    appendLE16(packet, uint16_t(kMicrophoneBlockSamples));
    for (int16_t sample : block) appendLE16(packet, uint16_t(sample));
    return packet;
}

std::optional<ZVDecodedMicrophonePacket> decodeMicrophonePacket(ZVByteView payload) {
    if (payload.size() != kMicrophonePacketBytes) return std::nullopt;
    uint32_t sequence = loadLE32(payload.data());
    if (sequence == 0 || loadLE16(payload.data() + 4) != kMicrophoneBlockSamples) return std::nullopt;
    ZVDecodedMicrophonePacket packet{sequence, ZVMicrophoneBlock(kMicrophoneBlockSamples)};
    for (size_t i = 0; i < kMicrophoneBlockSamples; ++i) packet.samples[i] = int16_t(loadLE16(payload.data() + 6 + 2 * i));
    return packet;
}

std::optional<ZVMicrophoneBlock> decodeMicrophoneTextBlock(std::string_view text) {
    if (text.size() > kMicrophoneTextBlockLimit) return std::nullopt;
    auto bytes = platform::base64Decode(text);
    if (!bytes || bytes->size() != 2 * kMicrophoneBlockSamples) return std::nullopt;
    ZVMicrophoneBlock block(kMicrophoneBlockSamples);
    for (size_t i = 0; i < kMicrophoneBlockSamples; ++i) block[i] = int16_t(loadLE16(bytes->data() + 2 * i));
    return block;
}

}  // namespace corvessa
