#pragma once
// The sealed "ZVT1" datagram: a 20-byte clear header (the additional authenticated data), the
// AES-256-GCM ciphertext of the payload and the 16-byte tag. Both programs build and check it
// with these functions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/Bytes.h"

namespace corvessa {

constexpr uint8_t kHostRole = 1;
constexpr uint8_t kControllerRole = 2;

constexpr size_t kDatagramHeaderBytes = 20;
constexpr size_t kDatagramTagBytes = 16;
constexpr size_t kMaxDatagramPayload = 1152;
constexpr size_t kMinDatagramBytes = kDatagramHeaderBytes + kDatagramTagBytes;    // 36
constexpr size_t kMaxDatagramBytes = kMinDatagramBytes + kMaxDatagramPayload;     // 1188
constexpr size_t kHelloPayloadBytes = 132;

// Packet types of the link.
struct ZVPacketType {
    static constexpr uint8_t hello = 1;
    static constexpr uint8_t accept = 2;
    static constexpr uint8_t disconnect = 3;
    static constexpr uint8_t hostPunch = 4;
    static constexpr uint8_t proofChallenge = 5;
    static constexpr uint8_t proofResponse = 6;
    static constexpr uint8_t proofConfirmation = 7;
    static constexpr uint8_t proofAcknowledgement = 8;
    static constexpr uint8_t pathQualityReport = 9;
    static constexpr uint8_t inputRecord = 16;
    static constexpr uint8_t controllerUserDataText = 17;
    static constexpr uint8_t hostUserDataText = 18;
    static constexpr uint8_t userDataFragment = 19;
    static constexpr uint8_t userDataCompletion = 20;
    static constexpr uint8_t reliableInput = 21;
    static constexpr uint8_t reliableInputAcknowledgement = 22;
    static constexpr uint8_t keyframeRequest = 23;
    static constexpr uint8_t reliableDataFragment = 24;
    static constexpr uint8_t reliableDataAcknowledgement = 25;
    static constexpr uint8_t videoFragment = 32;
    static constexpr uint8_t audioPacket = 33;
    static constexpr uint8_t encodeTimeReport = 34;
    static constexpr uint8_t ping = 35;
    static constexpr uint8_t pong = 36;
    static constexpr uint8_t microphonePacket = 37;
    // Sent only to a controller that announced it understands it (user-data kind 51).
    static constexpr uint8_t videoParity = 38;

    static constexpr bool isProof(uint8_t type) { return type >= proofChallenge && type <= proofAcknowledgement; }
};

using ZVSessionKey = std::array<uint8_t, 32>;
using ZVDatagramNonce = std::array<uint8_t, 12>;

// "ZVT", the sender's role, the send number (u64 little-endian).
ZVDatagramNonce datagramNonce(uint8_t role, uint64_t sendNumber);

// Seals one datagram into out, which must hold kMinDatagramBytes + payload bytes; returns the
// datagram's length. The payload must not exceed kMaxDatagramPayload (callers refuse larger ones).
// Throws ZVWireError::socketFailure("seal") when the cipher fails.
size_t sealDatagramInto(uint8_t role, uint8_t type, ZVByteView payload, const ZVSessionKey& key,
                        uint64_t sendNumber, uint8_t* out);
ZVBytes sealDatagram(uint8_t role, uint8_t type, ZVByteView payload, const ZVSessionKey& key, uint64_t sendNumber);

// The clear header fields of a datagram that passed the receive path's header checks.
struct ZVDatagramHeader {
    uint8_t type = 0;
    uint8_t senderRole = 0;
    uint64_t sendNumber = 0;
    uint16_t payloadLength = 0;
};

// Magic, version, sender role, header length and total length; none when any check fails.
std::optional<ZVDatagramHeader> parseDatagramHeader(ZVByteView datagram, uint8_t expectedSenderRole);

// Opens a datagram whose header parsed into plaintextOut (header.payloadLength bytes);
// false when the tag does not authenticate the header and ciphertext under the key.
bool openDatagramPayload(ZVByteView datagram, const ZVDatagramHeader& header, const ZVSessionKey& key,
                         uint8_t* plaintextOut);

// The 132-byte hello: u16 1, u16 1, then the first 127 bytes of the identifier, zero-filled to 128.
ZVBytes makeHelloPayload(std::string_view sessionIdentifier);

}  // namespace corvessa
