#pragma once
// The nonce exchange that proves datagrams travel both ways on one pair of IPv6 addresses:
// challenge (5), response (6), confirmation (7), acknowledgement (8), each a 32-byte payload of
// the sender's nonce and the receiver's nonce as the sender learned it.
#include <array>
#include <cstdint>
#include <optional>

#include "common/Bytes.h"

namespace corvessa {

struct ZVNativePathProof {
    std::array<uint8_t, 16> localNonce{};
    std::optional<std::array<uint8_t, 16>> peerNonce;
    bool localVerified = false;   // the peer echoed our nonce
    bool peerVerified = false;    // the peer confirmed it verified us
    bool responsePending = false;
    bool ackPending = false;

    bool complete() const { return localVerified && peerVerified; }

    struct Packet {
        uint8_t type;
        ZVBytes payload;
    };
    // The next proof datagram to send, clearing the flag it answers; none when nothing is due.
    std::optional<Packet> nextProofPacket();
    // Takes a received proof datagram; false (and nothing changed) when it does not fit.
    bool acceptProofPacket(uint8_t type, ZVByteView payload);

    bool operator==(const ZVNativePathProof&) const = default;
};

// A fresh proof with a non-zero random nonce; throws socketFailure("native-path-proof entropy").
ZVNativePathProof makeNativePathProof();

}  // namespace corvessa
