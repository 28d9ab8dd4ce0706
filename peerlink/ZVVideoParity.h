#pragma once
// The type-38 video parity datagram: parity over one frame's type-32 fragments, so that the
// controller can rebuild fragments the network lost before the frame reaches the decoder. The
// host sends it only to a controller that announced it understands it; every other receiver
// ignores the type.
//
// A frame's fragments fall into groups (fragment i into group i % groupCount, so that a run of
// lost datagrams spreads over the groups); each group of k fragments gets parityCount parity
// blocks of an erasure code, and any k of its k + parityCount blocks give back the rest. Every
// block is as long as the frame's first fragment; shorter fragments (the last) count as padded
// with zeros.
//   0 u32 frame ID               4 u32 frame size
//   8 u16 fragment count        10 u8 group count   11 u8 group
//  12 u8 parity count (per group) 13 u8 parity index
//  14 u8 codec   15 u8 keyframe  16 u64 timestamp in 100 ns   24 the parity block
// Frame ID, size, count, codec, keyframe flag and timestamp are those of the frame's fragments,
// so a parity datagram can start a frame whose first fragments were lost.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/Bytes.h"
#include "peerlink/ZVEncodedFrame.h"

namespace corvessa {

inline constexpr uint8_t kVideoParityType = 38;
inline constexpr size_t kVideoParityHeaderBytes = 24;
// At most this many fragments share one group, and a group has at most so many parity blocks:
// together they stay within the erasure code's 255 blocks.
inline constexpr uint32_t kVideoParityGroupFragments = 192;
inline constexpr uint32_t kVideoParityMaximumPerGroup = 48;

struct ZVVideoParityHeader {
    uint32_t frameID = 0;
    uint32_t frameSize = 0;
    uint16_t fragmentCount = 0;
    uint8_t groupCount = 0;
    uint8_t group = 0;
    uint8_t parityCount = 0;
    uint8_t parityIndex = 0;
    ZVVideoCodec codec = ZVVideoCodec::h264;
    bool keyFrame = false;
    uint64_t timestamp100ns = 0;
};

// Groups of a frame of `fragmentCount` fragments: ceil(fragmentCount / 192).
uint32_t videoParityGroupCount(uint32_t fragmentCount);
// Fragments in `group`: those whose index % groupCount is the group.
uint32_t videoParityGroupSize(uint32_t fragmentCount, uint32_t groupCount, uint32_t group);
// Length of every parity block of a frame: its first fragment's, min(size, 1128).
size_t videoParityBlockLength(uint32_t frameSize);

// Parity blocks per group for groups of `groupFragments` fragments when a `lossFraction` of the
// datagrams is lost: none without loss; otherwise the fewest with which a group (its fragments
// and parity lost independently) cannot be rebuilt with a chance of at most 1 in 1000, but no
// more than half the group (rounded up) and never more than 48.
uint32_t videoParityPerGroup(uint32_t groupFragments, double lossFraction);

// The header of a well-formed parity payload, or none: the frame fields as a fragment's must be,
// the group count that the fragment count implies, group and index below their counts, a parity
// count of 1 to 48, and a payload of exactly 24 + the block length.
std::optional<ZVVideoParityHeader> parseVideoParityHeader(ZVByteView payload);

// The parity datagrams' payloads of the frame with `parityPerGroup` blocks per group (1 to 48),
// in sending order: parity 0 of every group, then parity 1, ... `out` is resized; the capacity of
// its payloads is reused.
void writeVideoParity(const ZVEncodedFrame& frame, uint32_t parityPerGroup, std::vector<ZVBytes>& out);

}  // namespace corvessa
