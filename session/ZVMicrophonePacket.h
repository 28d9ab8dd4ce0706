#pragma once
// The microphone block on the wire: 480 mono signed 16-bit samples at 48 kHz (10 ms). As a
// datagram of type 37 it is a numbered 966-byte packet; as the text of control message kind 34
// it is the 960 sample bytes in standard Base64 (1280 characters).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/Bytes.h"

namespace corvessa {

inline constexpr size_t kMicrophoneBlockSamples = 480;
inline constexpr size_t kMicrophonePacketBytes = 966;
inline constexpr size_t kMicrophoneTextBlockLimit = 1280;

using ZVMicrophoneBlock = std::vector<int16_t>;

// u32 sequence, u16 sample count (480), 480 samples; none for sequence 0 or another block size.
std::optional<ZVBytes> buildMicrophonePacket(uint32_t sequence, const ZVMicrophoneBlock& block);

struct ZVDecodedMicrophonePacket {
    uint32_t sequence = 0;
    ZVMicrophoneBlock samples;
};
// Exactly 966 bytes, a non-zero sequence and a count of 480.
std::optional<ZVDecodedMicrophonePacket> decodeMicrophonePacket(ZVByteView payload);

// At most 1280 bytes of strict standard Base64 decoding to exactly 960 bytes.
std::optional<ZVMicrophoneBlock> decodeMicrophoneTextBlock(std::string_view text);

// The sequence after `sequence`: 1...0xFFFFFFFF, never 0.
inline uint32_t nextMicrophoneSequence(uint32_t sequence) {
    return sequence >= 1 && sequence < 0xFFFFFFFFu ? sequence + 1 : 1;
}

}  // namespace corvessa
