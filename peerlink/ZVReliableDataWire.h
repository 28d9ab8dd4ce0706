#pragma once
// Wire layouts of the reliable data channel (all integers little-endian):
//  - fragment, packet type 24: u64 message ID, u32 tag, u32 total size, u32 offset,
//    u16 length, u8 channel, then `length` bytes of the message;
//  - acknowledgement, packet type 25, exactly 21 bytes: u64 message ID, u32 received prefix,
//    u64 mask (bit j = fragment prefix + j received), u8 channel.
#include <cstdint>
#include <optional>

#include "common/Bytes.h"

namespace corvessa {

namespace reliabledata {

inline constexpr uint8_t fragmentPacketType = 24;
inline constexpr uint8_t acknowledgementPacketType = 25;
inline constexpr size_t fragmentBytes = 1129;
inline constexpr size_t fragmentHeaderBytes = 23;
inline constexpr size_t acknowledgementBytes = 21;
inline constexpr size_t maximumMessageBytes = 1048576;
inline constexpr uint8_t controllerChannel = 17;
inline constexpr uint8_t hostChannel = 18;

// The tags on the wire: "FILE" reads as 45 4C 49 46, "ZVXT" as 5A 56 58 54.
inline constexpr uint32_t fileTag = 0x46494C45;
inline constexpr uint32_t clipboardTextTag = 0x5458565A;

inline constexpr size_t fragmentCount(size_t size) { return (size + fragmentBytes - 1) / fragmentBytes; }

struct FragmentHeader {
    uint64_t messageID = 0;
    uint32_t tag = 0;
    uint32_t totalBytes = 0;
    uint32_t offset = 0;
    uint16_t length = 0;
    uint8_t channel = 0;
};

struct Acknowledgement {
    uint64_t messageID = 0;
    uint32_t prefix = 0;
    uint64_t mask = 0;
    uint8_t channel = 0;
};

// Header plus bytes; the caller passes the fragment's own bytes (header.length of them).
ZVBytes encodeFragment(const FragmentHeader& header, ZVByteView bytes);
// The same into out, which holds fragmentHeaderBytes + bytes.size() bytes; gives that size.
size_t encodeFragmentInto(const FragmentHeader& header, ZVByteView bytes, uint8_t* out);
ZVBytes encodeAcknowledgement(const Acknowledgement& acknowledgement);

// Reads and checks a fragment as it arrives: IDs, tag and size non-zero and in range, the payload
// exactly header plus length, the offset a whole slot inside the message, every slot but the last
// full, and a channel byte of 17 or 18. None when any of that fails.
std::optional<FragmentHeader> decodeFragment(ZVByteView payload);
// Only the layout: exactly 21 bytes. The channel decides what to trust.
std::optional<Acknowledgement> decodeAcknowledgement(ZVByteView payload);

}  // namespace reliabledata

}  // namespace corvessa
